#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
# The pyserial reader of the receive and transmit benchmarks, as a peer figure: the same
# commands and "@" replies as the Java half (ReceiveBench), on a port opened with pyserial's
# defaults (raw, no error marking). CPU is the process's: the interpreter runs one thread.
# Needs Debian's python3-serial.
import os
import sys
import threading
import time

import serial


def reply(line):
    print("@" + line, flush=True)


def open_port(path):
    return serial.Serial(path, 9600, timeout=None)


def throughput(path, total):
    with open_port(path) as port:
        time.sleep(0.05)
        cpu0 = time.process_time_ns()
        reply("ready")
        got = 0
        while got < total:
            got += len(port.read(min(65536, total - got)))
        end = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        reply("done %d %d" % (end, time.process_time_ns() - cpu0))


def round_trip(path, size, iterations):
    out = b"\x5a" * size
    times = []
    with open_port(path) as port:
        for i in range(-200, iterations):
            t0 = time.monotonic_ns()
            port.write(out)
            got = 0
            while got < size:
                got += len(port.read(size - got))
            if i >= 0:
                times.append(time.monotonic_ns() - t0)
    times.sort()
    reply("rtt %d %d" % (times[len(times) // 2], times[len(times) * 99 // 100]))


def transmit(path, total):
    chunk = b"\x5a" * 65536
    with open_port(path) as port:
        reply("ready")
        cpu0 = time.process_time_ns()
        sent = 0
        while sent < total:
            n = min(len(chunk), total - sent)
            port.write(chunk[:n])
            sent += n
        reply("sent %d" % (time.process_time_ns() - cpu0))


def idle(count):
    """Opens `count` ports on pty pairs, each with a thread blocked in an untimed read; replies
    "ready PID -1 READING" (READING: the readers still in their read) and waits for "quit" on
    standard input; then ends the reads (pyserial's cancel_read) and closes, replying "closed
    MEDIAN_NS WORST_NS" (close to read return)."""
    masters, ports, threads = [], [], []
    ended = [0] * count
    for i in range(count):
        master, slave = os.openpty()
        masters.append(master)
        port = open_port(os.ttyname(slave))
        os.close(slave)
        ports.append(port)

        def reader(port=port, i=i):
            try:
                while port.read(1):
                    pass
            except Exception:  # the close ended the read
                pass
            ended[i] = time.monotonic_ns()
        t = threading.Thread(target=reader, daemon=True)
        t.start()
        threads.append(t)
    time.sleep(0.2)
    # pyserial's read waits in select(2): a reader whose descriptors are above 1023 fails at once
    reply("ready %d -1 %d" % (os.getpid(), sum(1 for t in threads if t.is_alive())))
    for line in sys.stdin:
        if line.strip() == "quit":
            break
    closed = []
    for i, port in enumerate(ports):
        t0 = time.monotonic_ns()
        port.cancel_read()
        threads[i].join()
        closed.append(ended[i] - t0)
        port.close()
    for master in masters:
        os.close(master)
    closed.sort()
    reply("closed %d %d" % (closed[len(closed) // 2], closed[-1]) if closed else "closed 0 0")


def many(paths_file, total, deadline_ms, how):
    """Reads `total` bytes from each port named in `paths_file`: with `how` "threads", a thread
    blocked in pyserial's read on each port; with "select", one selectors loop over all of them
    reading their descriptors directly (pyserial's read waits in select(2), which cannot take a
    descriptor above 1023). Port i carries the bytes (7 * i + k) & 0xff, which are checked.
    Replies "ready PID", then, once every port has its bytes or the deadline passed, "done
    LAST_NS RECEIVED BAD COMPLETE FIRST_MEDIAN_NS FIRST_WORST_NS FAILED 0 -" as the many-ports
    benchmark reads it (FAILED: readers that ended on an error)."""
    import selectors

    with open(paths_file) as f:
        paths = [line.strip() for line in f if line.strip()]
    period = bytes(range(256)) * (65536 // 256 + 2)
    ports = [open_port(p) for p in paths]
    got = [0] * len(ports)
    bad = [0] * len(ports)
    first = [0] * len(ports)
    last = [0] * len(ports)
    failed = []

    def take(i, data):
        if not first[i]:
            first[i] = time.monotonic_ns()
        at = ((7 * i) + got[i]) & 0xFF
        expected = period[at:at + len(data)]
        if data != expected:
            bad[i] += sum(1 for a, b in zip(data, expected) if a != b)
        got[i] += len(data)
        if got[i] >= total:
            last[i] = time.monotonic_ns()

    def reader(i):
        try:
            while got[i] < total:
                data = ports[i].read(min(65536, total - got[i]))
                if not data:
                    break
                take(i, data)
        except Exception as e:  # the close at the deadline, or pyserial's select(2) limit
            failed.append("%s: %s" % (paths[i], e))

    end = time.monotonic() + deadline_ms / 1000
    if how == "threads":
        threads = [threading.Thread(target=reader, args=(i,), daemon=True) for i in range(len(ports))]
        for t in threads:
            t.start()
        reply("ready %d" % os.getpid())
        for t in threads:
            t.join(max(0.0, end - time.monotonic()))
    else:
        sel = selectors.DefaultSelector()
        for i, port in enumerate(ports):
            sel.register(port.fileno(), selectors.EVENT_READ, i)
        reply("ready %d" % os.getpid())
        left = len(ports)
        while left and time.monotonic() < end:
            for key, _ in sel.select(0.1):
                i = key.data
                data = os.read(key.fd, min(65536, total - got[i]))
                if data:
                    take(i, data)
                if got[i] >= total:
                    sel.unregister(key.fd)
                    left -= 1
        sel.close()
    done_at = time.monotonic_ns()
    complete = sum(1 for g in got if g >= total)
    final = max(last) if complete == len(ports) else done_at
    firsts = sorted(f or done_at for f in first)
    if failed:
        print("%d readers failed, first: %s" % (len(failed), failed[0]), file=sys.stderr)
    reply("done %d %d %d %d %d %d %d 0 -" % (final, sum(got), sum(bad), complete,
                                             firsts[len(firsts) // 2], firsts[-1], len(failed)))
    for port in ports:
        port.cancel_read()
        port.close()

def main():
    for line in sys.stdin:
        w = line.split()
        if not w:
            continue
        if w[0] == "throughput":
            throughput(w[1], int(w[2]))
        elif w[0] == "rtt":
            round_trip(w[1], int(w[2]), int(w[3]))
        elif w[0] == "transmit":
            transmit(w[1], int(w[2]))
        elif w[0] == "idle":
            idle(int(w[1]))
        elif w[0] == "many":
            many(w[1], int(w[2]), int(w[3]), w[4])
        elif w[0] == "quit":
            reply("bye")
            return
        else:
            reply("error unknown command " + w[0])


if __name__ == "__main__":
    main()
