// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import java.io.IOException;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import tessera.comm.UnsupportedCommOperationException;

/**
 * The native binding with a fault switch in front of every entry point a local port uses: it
 * counts the calls per entry point and makes a planned one throw instead of reaching the
 * library, as the native glue throws (an IOException undeclared), as a broken argument check
 * would (a RuntimeException), or as the VM does when an allocation in the glue fails (an Error).
 */
final class FaultingSerial extends HalcyonSerial {
    /** What a failing call throws. */
    enum Kind {
        IO_EXCEPTION("IOException") {
            @Override
            Throwable make(String site) {
                return new IOException("Insufficient Memory (injected at " + site + ")");
            }
        },
        RUNTIME_EXCEPTION("IllegalStateException") {
            @Override
            Throwable make(String site) {
                return new IllegalStateException("injected at " + site);
            }
        },
        ERROR("OutOfMemoryError") {
            @Override
            Throwable make(String site) {
                return new OutOfMemoryError("injected at " + site);
            }
        };

        final String label;

        Kind(String label) {
            this.label = label;
        }

        abstract Throwable make(String site);
    }

    /** Which call fails: the {@code nth} of {@code site} (1 is the first), or with {@code always} every one from it on. */
    record Plan(String site, int nth, boolean always, Kind kind) {
        String describe() {
            return kind.label + (always ? " from call " + nth + " on" : " at call " + nth);
        }
    }

    private final Plan plan;
    private final Map<String, Integer> calls = new LinkedHashMap<>(); // guarded by this
    private volatile Throwable thrown;

    /** A binding that fails as {@code plan} says; null counts calls only. */
    FaultingSerial(Plan plan) {
        this.plan = plan;
    }

    /** The calls made per entry point, in the order they were first reached. */
    synchronized Map<String, Integer> calls() {
        return new LinkedHashMap<>(calls);
    }

    /** The first throwable the plan threw, or null when the planned call was not reached. */
    Throwable thrown() {
        return thrown;
    }

    /** True for {@code t} or any exception it was made from being one this binding threw. */
    boolean injected(Throwable t) {
        Throwable first = thrown;
        List<Throwable> seen = new ArrayList<>();
        for (Throwable c = t; c != null && !seen.contains(c); c = c.getCause()) {
            if (c == first || (c.getMessage() != null && c.getMessage().contains("injected at "))) {
                return true;
            }
            seen.add(c);
        }
        return false;
    }

    private void enter(String site) {
        int n;
        synchronized (this) {
            n = calls.merge(site, 1, Integer::sum);
        }
        if (plan != null && plan.site.equals(site) && (plan.always ? n >= plan.nth : n == plan.nth)) {
            Throwable t = plan.kind.make(site);
            if (thrown == null) {
                thrown = t;
            }
            throw FaultingSerial.<RuntimeException>sneaky(t);
        }
    }

    /** Throws {@code t} whatever it is, as native code may. */
    @SuppressWarnings("unchecked")
    private static <E extends Throwable> E sneaky(Throwable t) throws E {
        throw (E) t;
    }

    @Override
    int openNativePort(String name) {
        enter("openNativePort");
        return super.openNativePort(name);
    }

    @Override
    void closeNativePort(int handle) {
        enter("closeNativePort");
        super.closeNativePort(handle);
    }

    @Override
    int nReaderThread(int handle) {
        enter("nReaderThread");
        return super.nReaderThread(handle);
    }

    @Override
    long nReceive(int handle, byte[] buffer, int offset, int length, int minimum, int stopByte, int timeoutMillis,
            long waitToken) {
        enter("nReceive");
        return super.nReceive(handle, buffer, offset, length, minimum, stopByte, timeoutMillis, waitToken);
    }

    @Override
    long nReceiveMarked(int handle, byte[] buffer, int offset, int length, int minimum, int timeoutMillis,
            long waitToken, int[] marks, long[] counts) {
        enter("nReceiveMarked");
        return super.nReceiveMarked(handle, buffer, offset, length, minimum, timeoutMillis, waitToken, marks, counts);
    }

    @Override
    int available(int handle) {
        enter("available");
        return super.available(handle);
    }

    @Override
    int nDeviceEnd(int handle) {
        enter("nDeviceEnd");
        return super.nDeviceEnd(handle);
    }

    @Override
    void nReleaseDevice(int handle) {
        enter("nReleaseDevice");
        super.nReleaseDevice(handle);
    }

    @Override
    void nSetFramingByte(int handle, int value) {
        enter("nSetFramingByte");
        super.nSetFramingByte(handle, value);
    }

    @Override
    void nClearFramingByte(int handle) {
        enter("nClearFramingByte");
        super.nClearFramingByte(handle);
    }

    @Override
    int nSend(int handle, byte[] buffer, int offset, int length, int timeoutMillis, long waitToken) {
        enter("nSend");
        return super.nSend(handle, buffer, offset, length, timeoutMillis, waitToken);
    }

    @Override
    boolean nDrainWoken(int handle, int timeoutMillis, long waitToken) {
        enter("nDrainWoken");
        return super.nDrainWoken(handle, timeoutMillis, waitToken);
    }

    @Override
    long nAwaitEvent(int handle, long seen, int timeoutMillis) {
        enter("nAwaitEvent");
        return super.nAwaitEvent(handle, seen, timeoutMillis);
    }

    @Override
    void nApplyLineMarks(int handle, int baud, int dataBits, int stopBitsTenths, int parityLetter, int flow,
            boolean errorMarks) throws UnsupportedCommOperationException {
        enter("nApplyLineMarks");
        super.nApplyLineMarks(handle, baud, dataBits, stopBitsTenths, parityLetter, flow, errorMarks);
    }

    @Override
    void nApplyLineClose(int handle, int baud, int dataBits, int stopBitsTenths, int parityLetter, int flow,
            boolean errorMarks, boolean dropLinesOnClose) throws UnsupportedCommOperationException {
        enter("nApplyLineClose");
        super.nApplyLineClose(handle, baud, dataBits, stopBitsTenths, parityLetter, flow, errorMarks,
                dropLinesOnClose);
    }

    @Override
    void nApplyOpenLines(int handle, int dtr, int rts, boolean dropLinesOnClose)
            throws UnsupportedCommOperationException {
        enter("nApplyOpenLines");
        super.nApplyOpenLines(handle, dtr, rts, dropLinesOnClose);
    }

    @Override
    boolean nDropsLinesOnClose(int handle) {
        enter("nDropsLinesOnClose");
        return super.nDropsLinesOnClose(handle);
    }

    @Override
    void nSetRs485(int handle, boolean enabled, boolean rtsOnSend, boolean rtsAfterSend,
            boolean receiveDuringTransmit, int delayBeforeMs, int delayAfterMs)
            throws UnsupportedCommOperationException {
        enter("nSetRs485");
        super.nSetRs485(handle, enabled, rtsOnSend, rtsAfterSend, receiveDuringTransmit, delayBeforeMs,
                delayAfterMs);
    }

    @Override
    void nGetLine(int handle, int[] out) {
        enter("nGetLine");
        super.nGetLine(handle, out);
    }

    @Override
    void nGetRs485(int handle, int[] out) throws UnsupportedCommOperationException {
        enter("nGetRs485");
        super.nGetRs485(handle, out);
    }

    @Override
    boolean nErrorMarks(int handle) {
        enter("nErrorMarks");
        return super.nErrorMarks(handle);
    }

    @Override
    int nInputQueue(int handle) {
        enter("nInputQueue");
        return super.nInputQueue(handle);
    }

    @Override
    int nOutputQueue(int handle) throws UnsupportedCommOperationException {
        enter("nOutputQueue");
        return super.nOutputQueue(handle);
    }

    @Override
    void nPurge(int handle, boolean input, boolean output) {
        enter("nPurge");
        super.nPurge(handle, input, output);
    }

    @Override
    void nSendBreakMillis(int handle, int millis) throws UnsupportedCommOperationException {
        enter("nSendBreakMillis");
        super.nSendBreakMillis(handle, millis);
    }

    @Override
    void nSetBreak(int handle, boolean on) throws UnsupportedCommOperationException {
        enter("nSetBreak");
        super.nSetBreak(handle, on);
    }

    @Override
    void nSetLowLatency(int handle, boolean on) throws UnsupportedCommOperationException {
        enter("nSetLowLatency");
        super.nSetLowLatency(handle, on);
    }

    @Override
    boolean nGetLowLatency(int handle) throws UnsupportedCommOperationException {
        enter("nGetLowLatency");
        return super.nGetLowLatency(handle);
    }

    @Override
    void nativeSendBreak(int handle) {
        enter("nativeSendBreak");
        super.nativeSendBreak(handle);
    }

    @Override
    void nativeSetDTR(int handle, boolean on) {
        enter("nativeSetDTR");
        super.nativeSetDTR(handle, on);
    }

    @Override
    void nativeSetRTS(int handle, boolean on) {
        enter("nativeSetRTS");
        super.nativeSetRTS(handle, on);
    }

    @Override
    int nModemLines(int handle) {
        enter("nModemLines");
        return super.nModemLines(handle);
    }

    @Override
    int nCheckBreak(int handle) {
        enter("nCheckBreak");
        return super.nCheckBreak(handle);
    }

    @Override
    int nCheckParityErrors(int handle) {
        enter("nCheckParityErrors");
        return super.nCheckParityErrors(handle);
    }

    @Override
    boolean nErrorCountsAvailable(int handle) {
        enter("nErrorCountsAvailable");
        return super.nErrorCountsAvailable(handle);
    }
}
