// SPDX-License-Identifier: Apache-2.0
/**
 * Serial ports ({@link com.corvid.comm.SerialPort}), parallel printer ports ({@link
 * com.corvid.comm.ParallelPort}) and their discovery ({@link com.corvid.comm.PortDiscovery}).
 *
 * <h2>The port contract</h2>
 *
 * A {@link com.corvid.comm.SerialPort} keeps the same promises whatever is behind it: a local
 * device through the native library, or a port on another machine ({@code rfc2217://},
 * {@code socket://}).
 *
 * <p><b>Timeouts.</b> Every timeout of the API is in milliseconds and means the same:
 * <table class="striped">
 * <caption>Timeouts</caption>
 * <thead><tr><th>Where</th><th>negative ({@code NO_TIMEOUT})</th><th>0</th><th>positive</th><th>default</th></tr></thead>
 * <tbody>
 * <tr><td>{@code read(..., timeoutMillis)} and {@code read(..., timeoutMillis, minimum)}</td>
 *     <td>waits without limit</td><td>takes what is there</td><td>one wait of up to that long</td><td>(argument)</td></tr>
 * <tr><td>{@code read(..., ReadMode, timeoutMillis, ...)}</td>
 *     <td>waits without limit</td><td>takes what is there</td><td>a deadline for the whole read</td><td>(argument)</td></tr>
 * <tr><td>inter-byte timeout of the mode reads</td>
 *     <td>no pause limit</td><td>ends as soon as no byte is there</td><td>the longest pause between bytes</td><td>none</td></tr>
 * <tr><td>{@code setReadTimeout} (the input stream)</td>
 *     <td>waits without limit</td><td>takes what is there</td><td>up to that long</td><td>{@code NO_TIMEOUT}</td></tr>
 * <tr><td>{@code setWriteTimeout} (writes and the output stream)</td>
 *     <td>waits without limit</td><td>sends what the device takes at once</td><td>up to that long</td><td>{@code NO_TIMEOUT}</td></tr>
 * <tr><td>{@code drain(timeoutMillis)}</td>
 *     <td>waits without limit</td><td>looks once</td><td>up to that long</td><td>(argument)</td></tr>
 * </tbody>
 * </table>
 * A read whose time runs out returns what it has (0 when nothing came; the input stream's
 * {@code read} throws {@link java.io.InterruptedIOException} then); a write or the input stream's
 * read throws {@link java.io.InterruptedIOException} whose {@code bytesTransferred} counts what
 * was moved. The URL options {@code connect=MS} and {@code timeout=MS} take positive values only.
 *
 * <p><b>Interrupts.</b> {@link java.lang.Thread#interrupt} of a thread waiting in a read, a write
 * or a drain ends the call at once with {@link java.io.InterruptedIOException}, whose {@code
 * bytesTransferred} counts the bytes already stored or sent; the port stays open and the thread
 * keeps its interrupt status. A call that would wait, started by an interrupted thread, throws at
 * once; reads that never wait are not affected. No waiting thread wakes on its own to look for
 * an interrupt.
 *
 * <p><b>Errors.</b> Every failure is an {@link java.io.IOException}: {@link
 * com.corvid.comm.NoSuchPortException}, {@link com.corvid.comm.PortInUseException}, {@link
 * com.corvid.comm.UnsupportedPortOperationException} (the device does not hold a setting, which
 * the message names with what it kept, or the port has no such feature; nothing changed), {@link
 * java.io.InterruptedIOException} (time or interrupt), or an {@code IOException} in words.
 *
 * <p><b>Settings</b> are applied all or none: read back after applying, and put back as they
 * were when the device does not hold one of them. A pseudo-terminal carries bytes without a
 * frame: it takes any data bits and parity without holding them, and reports 8 bits, no parity.
 *
 * <p><b>The device's end.</b> When the device hangs up, is removed or fails, {@code isOpen}
 * turns false, listeners get one {@code HANGUP}, writes and line calls throw "device hung up"
 * (or "device removed", "device failed"), and reads return every byte received before, then end
 * of stream (-1); the device itself is let go at once.
 */
package com.corvid.comm;
