// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm;

import com.corvid.comm.backend.PortBackend;
import java.io.InterruptedIOException;
import java.nio.channels.spi.AbstractSelectableChannel;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.spi.AbstractSelector;
import java.nio.channels.spi.SelectorProvider;
import java.util.Set;

/**
 * Turns {@link Thread#interrupt} of a thread waiting in a backend into a {@link
 * PortBackend#wake} of that wait, so that no wait has to wake on its own to look for an
 * interrupt. A selector's begin and end are the JDK's public hook for this: between them, an
 * interrupt of the thread calls {@link #wakeup} on the interrupting thread, and a thread that is
 * interrupted already calls it at once. One hook per thread; it is not a selector for anything.
 */
final class Interruption extends AbstractSelector {
    private static final ThreadLocal<Interruption> HOOK = ThreadLocal.withInitial(Interruption::new);

    private volatile PortBackend backend;
    private volatile Object token;

    private Interruption() {
        super(SelectorProvider.provider());
    }

    /**
     * Arms the calling thread's hook for one wait in {@code backend}: from now until {@link
     * #disarm}, an interrupt of this thread wakes that wait; an interrupt that came before wakes
     * it at once.
     */
    static Interruption arm(PortBackend backend) {
        Interruption hook = HOOK.get();
        hook.token = backend.waitToken();
        hook.backend = backend;
        hook.begin();
        return hook;
    }

    /**
     * Throws for a call on {@code port} ({@code what}: "read", "write", "drain") whose thread is
     * interrupted: {@code done} bytes were moved; the thread keeps its interrupt status.
     */
    static void throwIfInterrupted(String what, String port, int done) throws InterruptedIOException {
        if (Thread.currentThread().isInterrupted()) {
            InterruptedIOException e = new InterruptedIOException(what + " on " + port + " interrupted");
            e.bytesTransferred = done;
            throw e;
        }
    }

    /** Ends the wait's watch for an interrupt. */
    void disarm() {
        end();
        backend = null;
        token = null;
    }

    @Override
    public Selector wakeup() {
        PortBackend waitingIn = backend;
        Object waiter = token;
        if (waitingIn != null) {
            waitingIn.wake(waiter);
        }
        return this;
    }

    @Override
    protected void implCloseSelector() {
        // nothing to release
    }

    @Override
    protected SelectionKey register(AbstractSelectableChannel channel, int ops, Object attachment) {
        throw new UnsupportedOperationException("an interrupt hook selects nothing");
    }

    @Override
    public Set<SelectionKey> keys() {
        return Set.of();
    }

    @Override
    public Set<SelectionKey> selectedKeys() {
        return Set.of();
    }

    @Override
    public int selectNow() {
        return 0;
    }

    @Override
    public int select(long timeout) {
        return 0;
    }

    @Override
    public int select() {
        return 0;
    }
}
