#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The device end of the remote-port benchmark: a pty whose slave a server shares.

Prints the slave's path, then serves the master: a byte 'S' makes it send COUNT bytes, any
other bytes are echoed back. Runs until killed.
"""
import os
import sys
import tty

count = int(sys.argv[1])
master, slave = os.openpty()
tty.setraw(slave)
print(os.ttyname(slave), flush=True)
block = bytes(i % 251 for i in range(65536))
while True:
    data = os.read(master, 65536)
    if data == b"S":
        left = count
        while left > 0:
            left -= os.write(master, block[:min(left, len(block))])
    elif data:
        os.write(master, data)
