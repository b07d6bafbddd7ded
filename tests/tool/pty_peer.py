#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The far end of a serial cable for the terminal test: a pty whose slave the tool opens.

Writes the slave's path to DIR/slave, appends every byte the tool sends to DIR/received, and
sends the contents of DIR/send whenever that file appears (then removes it), and writes the
line's output rate to DIR/speed whenever DIR/ask-speed appears (then removes that). Stops when
DIR/stop appears or after 120 seconds; hangs up (closes the master) and stops when DIR/hangup
appears.
"""
import os
import select
import sys
import termios
import time
import tty

directory = sys.argv[1]
master, slave = os.openpty()
tty.setraw(slave)  # no echo or line editing before the tool sets the line up
os.set_blocking(master, False)
with open(os.path.join(directory, "slave.tmp"), "w") as f:
    f.write(os.ttyname(slave))
os.rename(os.path.join(directory, "slave.tmp"), os.path.join(directory, "slave"))
deadline = time.monotonic() + 120
received = open(os.path.join(directory, "received"), "ab", buffering=0)
send_path = os.path.join(directory, "send")
ask_speed_path = os.path.join(directory, "ask-speed")
RATES = {getattr(termios, name): int(name[1:]) for name in dir(termios) if name[1:].isdigit() and name[0] == "B"}
while time.monotonic() < deadline and not os.path.exists(os.path.join(directory, "stop")):
    ready, _, _ = select.select([master], [], [], 0.05)
    if ready:
        try:
            data = os.read(master, 4096)
        except (BlockingIOError, OSError):
            data = b""
        if data:
            received.write(data)
    if os.path.exists(os.path.join(directory, "hangup")):
        os.close(master)
        break
    if os.path.exists(send_path):
        with open(send_path, "rb") as f:
            os.write(master, f.read())
        os.remove(send_path)
    if os.path.exists(ask_speed_path):
        rate = RATES.get(termios.tcgetattr(slave)[5], -1)
        with open(os.path.join(directory, "speed.tmp"), "w") as f:
            f.write(str(rate))
        os.rename(os.path.join(directory, "speed.tmp"), os.path.join(directory, "speed"))
        os.remove(ask_speed_path)
