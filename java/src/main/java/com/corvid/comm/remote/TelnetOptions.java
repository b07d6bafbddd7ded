// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.remote;

import java.io.IOException;

/**
 * Option negotiation for one telnet connection, without loops: a request for a state already in
 * effect gets no answer, an answer to our own request is not answered again, and refusals of an
 * unsupported option stop after {@link #MAX_REFUSALS} so that a flood of requests cannot keep us
 * busy answering.
 */
final class TelnetOptions {
    static final int MAX_REFUSALS = 8;

    private final ByteSender sender;
    private final boolean[] localAllowed = new boolean[256];
    private final boolean[] remoteAllowed = new boolean[256];
    private final boolean[] localOn = new boolean[256];
    private final boolean[] remoteOn = new boolean[256];
    private final boolean[] localAsked = new boolean[256];
    private final boolean[] remoteAsked = new boolean[256];
    private final boolean[] localRefused = new boolean[256];
    private final boolean[] remoteRefused = new boolean[256];
    private final int[] refusals = new int[256];

    TelnetOptions(ByteSender sender, int[] local, int[] remote) {
        this.sender = sender;
        for (int option : local) {
            localAllowed[option] = true;
        }
        for (int option : remote) {
            remoteAllowed[option] = true;
        }
    }

    /** Offers {@code option} on our side (WILL). */
    synchronized void offer(int option) throws IOException {
        if (!localOn[option] && !localAsked[option]) {
            localAsked[option] = true;
            sender.send(Telnet.command(Telnet.WILL, option));
        }
    }

    /** Asks the peer to enable {@code option} on its side (DO). */
    synchronized void ask(int option) throws IOException {
        if (!remoteOn[option] && !remoteAsked[option]) {
            remoteAsked[option] = true;
            sender.send(Telnet.command(Telnet.DO, option));
        }
    }

    /** Handles a request from the peer; returns true when the state of {@code option} changed. */
    synchronized boolean receive(int verb, int option) throws IOException {
        switch (verb) {
            case Telnet.DO:
                if (!localAllowed[option]) {
                    refuse(Telnet.WONT, option);
                    return false;
                }
                return switchOn(localOn, localAsked, localRefused, Telnet.WILL, option);
            case Telnet.DONT:
                return switchOff(localOn, localAsked, localRefused, Telnet.WONT, option);
            case Telnet.WILL:
                if (!remoteAllowed[option]) {
                    refuse(Telnet.DONT, option);
                    return false;
                }
                return switchOn(remoteOn, remoteAsked, remoteRefused, Telnet.DO, option);
            case Telnet.WONT:
                return switchOff(remoteOn, remoteAsked, remoteRefused, Telnet.DONT, option);
            default:
                return false;
        }
    }

    private boolean switchOn(boolean[] on, boolean[] asked, boolean[] refused, int reply, int option)
            throws IOException {
        boolean answer = asked[option];
        asked[option] = false;
        refused[option] = false;
        if (on[option]) {
            return false;
        }
        on[option] = true;
        if (!answer) {
            sender.send(Telnet.command(reply, option));
        }
        return true;
    }

    private boolean switchOff(boolean[] on, boolean[] asked, boolean[] refused, int reply, int option)
            throws IOException {
        boolean answer = asked[option];
        asked[option] = false;
        if (!on[option]) {
            // A refusal, in answer to our request or ahead of it (a server may send DONT first).
            refused[option] = true;
            return true;
        }
        on[option] = false;
        if (!answer) {
            sender.send(Telnet.command(reply, option));
        }
        return true;
    }

    private void refuse(int reply, int option) throws IOException {
        if (refusals[option] < MAX_REFUSALS) {
            refusals[option]++;
            sender.send(Telnet.command(reply, option));
        }
    }

    /** True once we have agreed to {@code option} on our side. */
    synchronized boolean localEnabled(int option) {
        return localOn[option];
    }

    /** True once the peer has agreed to {@code option} on its side. */
    synchronized boolean remoteEnabled(int option) {
        return remoteOn[option];
    }

    /** True when the peer refused our offer of {@code option} (DONT in answer to our WILL). */
    synchronized boolean localRefused(int option) {
        return localRefused[option];
    }

    /** True when the peer refused our request of {@code option} (WONT in answer to our DO). */
    synchronized boolean remoteRefused(int option) {
        return remoteRefused[option];
    }

    /** True while an offer or request of ours for {@code option} awaits its answer. */
    synchronized boolean pending(int option) {
        return localAsked[option] || remoteAsked[option];
    }
}
