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
    "ready PID" and waits for "quit" on standard input; then ends the reads (pyserial's
    cancel_read) and closes, replying "closed MEDIAN_NS WORST_NS" (close to read return)."""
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
    reply("ready %d" % os.getpid())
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
        elif w[0] == "quit":
            reply("bye")
            return
        else:
            reply("error unknown command " + w[0])


if __name__ == "__main__":
    main()
