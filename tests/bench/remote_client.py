#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""pyserial's client in the remote-port benchmark: 1-byte round trips, then COUNT bytes in."""
import statistics
import sys
import time
import serial

url, count, trips = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
s = serial.serial_for_url(url, timeout=10)
times = []
for _ in range(trips):
    t = time.perf_counter()
    s.write(b"x")
    if s.read(1) != b"x":
        sys.exit("round trip failed")
    times.append(time.perf_counter() - t)
s.write(b"S")
t = time.perf_counter()
got = 0
while got < count:
    n = len(s.read(min(65536, count - got)))
    if n == 0:
        sys.exit("stalled at %d" % got)
    got += n
elapsed = time.perf_counter() - t
print("pyserial  %-40s %8.1f MiB/s  round trip %7.1f us" % (url.split("?")[0], count / elapsed / 2**20,
      statistics.median(times) * 1e6))
s.close()
