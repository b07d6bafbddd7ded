// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.spy;

import com.corvid.comm.SerialPortSettings;
import com.corvid.comm.backend.PortBackend;
import java.io.IOException;
import java.nio.ByteBuffer;

/**
 * A backend that passes every call to another one, unchanged: the base of the decorators that
 * watch a port (the traffic spy, the flight recorder's events). A decorator overrides what it
 * watches and calls {@code super}; every port rule stays with the port above and every device
 * behaviour with the backend below, including the defaults the backend below chose.
 */
abstract class ForwardingBackend implements PortBackend {
    final PortBackend target;

    ForwardingBackend(PortBackend target) {
        this.target = target;
    }

    @Override
    public int runReceiveLoop() throws IOException {
        return target.runReceiveLoop();
    }

    @Override
    public long receive(byte[] buffer, int offset, int length, int minimum, int stopByte, int timeoutMillis)
            throws IOException {
        return target.receive(buffer, offset, length, minimum, stopByte, timeoutMillis);
    }

    @Override
    public long receive(ByteBuffer buffer, int minimum, int stopByte, int timeoutMillis) throws IOException {
        return target.receive(buffer, minimum, stopByte, timeoutMillis);
    }

    @Override
    public long receiveMarked(byte[] buffer, int offset, int length, int minimum, int timeoutMillis, int[] marks,
            long[] counts) throws IOException {
        return target.receiveMarked(buffer, offset, length, minimum, timeoutMillis, marks, counts);
    }

    @Override
    public void setFramingByte(int value) throws IOException {
        target.setFramingByte(value);
    }

    @Override
    public int available() throws IOException {
        return target.available();
    }

    @Override
    public int inputQueueSize() throws IOException {
        return target.inputQueueSize();
    }

    @Override
    public int deviceEnd() {
        return target.deviceEnd();
    }

    @Override
    public void releaseDevice() {
        target.releaseDevice();
    }

    @Override
    public Object waitToken() {
        return target.waitToken();
    }

    @Override
    public void wake(Object token) {
        target.wake(token);
    }

    @Override
    public int send(byte[] data, int offset, int length, int timeoutMillis) throws IOException {
        return target.send(data, offset, length, timeoutMillis);
    }

    @Override
    public int send(ByteBuffer data, int timeoutMillis) throws IOException {
        return target.send(data, timeoutMillis);
    }

    @Override
    public boolean drain(int timeoutMillis) throws IOException {
        return target.drain(timeoutMillis);
    }

    @Override
    public void applySettings(SerialPortSettings settings) throws IOException {
        target.applySettings(settings);
    }

    @Override
    public SerialPortSettings querySettings() throws IOException {
        return target.querySettings();
    }

    @Override
    public boolean isPseudoTerminal() {
        return target.isPseudoTerminal();
    }

    @Override
    public boolean mayBeRemoved() {
        return target.mayBeRemoved();
    }

    @Override
    public void setDTR(boolean on) throws IOException {
        target.setDTR(on);
    }

    @Override
    public void setRTS(boolean on) throws IOException {
        target.setRTS(on);
    }

    @Override
    public int modemStatusFlags() throws IOException {
        return target.modemStatusFlags();
    }

    @Override
    public int takeBreakCount() throws IOException {
        return target.takeBreakCount();
    }

    @Override
    public int takeParityErrorCount() throws IOException {
        return target.takeParityErrorCount();
    }

    @Override
    public boolean errorCountsAvailable() throws IOException {
        return target.errorCountsAvailable();
    }

    @Override
    public long awaitEvent(long seen, int timeoutMillis) throws IOException {
        return target.awaitEvent(seen, timeoutMillis);
    }

    @Override
    public boolean notifyOnEvent(long seen, Runnable wakeUp) throws IOException {
        return target.notifyOnEvent(seen, wakeUp);
    }

    @Override
    public boolean notifyWhenWritable(Runnable wakeUp) throws IOException {
        return target.notifyWhenWritable(wakeUp);
    }

    @Override
    public int modemLinePollMillis() {
        return target.modemLinePollMillis();
    }

    /** The kind of the device's end to report once a loop or a receive ended on it (a failure where it tells none). */
    final int endKind() {
        return Math.max(1, target.deviceEnd());
    }

    /**
     * The kind of the device's end a loop turn's result tells of, or 0: a turn after a close
     * finds the port gone (-1) while the device has not ended.
     */
    final int endAfterTurn(int result) {
        return result < 0 ? target.deviceEnd() : 0;
    }

    @Override
    public boolean resumeReceiveWith(Runnable resume) {
        return target.resumeReceiveWith(resume);
    }

    @Override
    public int runReceiveLoopUntilIdle() throws IOException {
        return target.runReceiveLoopUntilIdle();
    }

    @Override
    public void switchParityAfterDrain(SerialPortSettings.Parity parity) throws IOException {
        target.switchParityAfterDrain(parity);
    }

    @Override
    public com.corvid.comm.DriverCounters driverCounters() throws IOException {
        return target.driverCounters();
    }

    @Override
    public void close() {
        target.close();
    }

    @Override
    public void sendBreak() throws IOException {
        target.sendBreak();
    }

    @Override
    public void sendBreak(int millis) throws IOException {
        target.sendBreak(millis);
    }

    @Override
    public void setBreak(boolean on) throws IOException {
        target.setBreak(on);
    }

    @Override
    public void purge(boolean input, boolean output) throws IOException {
        target.purge(input, output);
    }

    @Override
    public int outputQueueSize() throws IOException {
        return target.outputQueueSize();
    }

    @Override
    public void setLowLatency(boolean on) throws IOException {
        target.setLowLatency(on);
    }

    @Override
    public boolean isLowLatency() throws IOException {
        return target.isLowLatency();
    }
}
