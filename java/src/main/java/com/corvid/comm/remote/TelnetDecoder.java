// SPDX-License-Identifier: Apache-2.0
package com.corvid.comm.remote;

import java.util.Objects;

/**
 * The receiving half of the telnet protocol: separates data bytes from commands in a stream that
 * arrives in pieces of any size. A doubled 0xFF is one data byte; option requests and
 * sub-negotiations go to a {@link Handler}; other commands (NOP, GA, ...) are dropped.
 *
 * <p>Memory stays bounded whatever arrives: a sub-negotiation keeps at most
 * {@link #MAX_SUBNEGOTIATION} payload bytes and drops the rest (the handler learns that it was
 * cut). A malformed IAC inside a sub-negotiation (neither IAC nor SE after it) ends the
 * sub-negotiation, which is delivered as cut, and the byte is read as a command. Not thread-safe:
 * one reader feeds it.
 */
public final class TelnetDecoder {
    /** The most payload bytes of one sub-negotiation that are kept. */
    public static final int MAX_SUBNEGOTIATION = 256;

    /** Receives what the decoder finds besides data. */
    public interface Handler {
        /**
         * An option request arrived.
         *
         * @param verb {@link Telnet#WILL}, {@link Telnet#WONT}, {@link Telnet#DO} or {@link Telnet#DONT}
         * @param option the option code
         */
        void command(int verb, int option);

        /**
         * A sub-negotiation arrived.
         *
         * @param option the option code
         * @param payload the payload bytes, valid only during the call
         * @param length the number of payload bytes kept
         * @param truncated true when bytes were dropped or the frame ended without IAC SE
         */
        void subnegotiation(int option, byte[] payload, int length, boolean truncated);
    }

    private enum State { DATA, IAC, VERB, SB_OPTION, SB_DATA, SB_IAC }

    private final Handler handler;
    private final byte[] payload = new byte[MAX_SUBNEGOTIATION];
    private State state = State.DATA;
    private int verb;
    private int option;
    private int payloadLength;
    private boolean truncated;
    private int produced;

    /**
     * Makes a decoder in the data state.
     *
     * @param handler receives option requests and sub-negotiations
     */
    public TelnetDecoder(Handler handler) {
        this.handler = Objects.requireNonNull(handler, "handler");
    }

    /**
     * Decodes {@code length} received bytes in place: the data bytes among them are moved to the
     * front of the range, commands are handed to the handler as they complete.
     *
     * @param buffer the received bytes
     * @param offset index of the first byte
     * @param length number of bytes
     * @return the number of data bytes, now at {@code buffer[offset]} onwards
     */
    public int decode(byte[] buffer, int offset, int length) {
        Objects.checkFromIndexSize(offset, length, buffer.length);
        int out = offset;
        int end = offset + length;
        int i = offset;
        while (i < end) {
            if (state == State.DATA) {
                // Fast path: copy the run up to the next IAC in one block.
                int run = i;
                while (run < end && buffer[run] != (byte) Telnet.IAC) {
                    run++;
                }
                if (run > i) {
                    if (out != i) {
                        System.arraycopy(buffer, i, buffer, out, run - i);
                    }
                    out += run - i;
                    i = run;
                    continue;
                }
                state = State.IAC;
                i++;
                continue;
            }
            int b = buffer[i++] & 0xFF;
            if (state == State.IAC && b == Telnet.IAC) {
                buffer[out++] = (byte) Telnet.IAC;
                state = State.DATA;
            } else {
                produced = out - offset;
                step(b);
            }
        }
        produced = out - offset;
        return out - offset;
    }

    /**
     * The data bytes the current {@link #decode} call has produced so far: called from a
     * handler, the number of data bytes that came before the command being handled (they are
     * at the front of the range, in front of those that follow it).
     *
     * @return the count, from the start of the range given to {@code decode}
     */
    public int produced() {
        return produced;
    }

    /** One byte outside the data state (the IAC data byte is handled by the caller). */
    private void step(int b) {
        switch (state) {
            case IAC:
                afterIac(b);
                break;
            case VERB:
                state = State.DATA;
                handler.command(verb, b);
                break;
            case SB_OPTION:
                option = b;
                payloadLength = 0;
                truncated = false;
                state = State.SB_DATA;
                break;
            case SB_DATA:
                if (b == Telnet.IAC) {
                    state = State.SB_IAC;
                } else {
                    keep(b);
                }
                break;
            case SB_IAC:
                if (b == Telnet.IAC) {
                    keep(b);
                    state = State.SB_DATA;
                } else if (b == Telnet.SE) {
                    state = State.DATA;
                    deliver(truncated);
                } else {
                    deliver(true);
                    afterIac(b);
                }
                break;
            default:
                throw new IllegalStateException(state.name());
        }
    }

    private void afterIac(int b) {
        if (b >= Telnet.WILL && b <= Telnet.DONT) {
            verb = b;
            state = State.VERB;
        } else if (b == Telnet.SB) {
            state = State.SB_OPTION;
        } else {
            state = State.DATA; // NOP, GA, a stray SE and the like carry nothing for a serial line
        }
    }

    private void keep(int b) {
        if (payloadLength < payload.length) {
            payload[payloadLength++] = (byte) b;
        } else {
            truncated = true;
        }
    }

    private void deliver(boolean cut) {
        handler.subnegotiation(option, payload, payloadLength, cut);
        payloadLength = 0;
    }
}
