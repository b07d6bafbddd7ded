#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Boots the rig's guest once and serves the host side of its devices while the guest's JVM
runs every *RigTest class.

Usage: rig.py --images DIR --build DIR --source DIR --out DIR [--timeout S] [--select ARGS]

The guest reaches the host through a control channel (a virtio serial port named rig.control):
one request per line, one reply per line, "ok [VALUE]" or "err MESSAGE". Requests:
  ping                          -> ok
  send DEV HEX                  -> ok              bytes to the guest through DEV's backend
  recv DEV MAX TIMEOUT_MS       -> ok HEX          bytes the guest sent, once MAX have come or
                                                   the timeout has passed
  clear DEV                     -> ok              drops what DEV has received so far
  pause DEV | resume DEV        -> ok              stop / restart reading DEV's socket
  break DEV                     -> ok              a break into the guest (telnet backends)
  unplug ID                     -> ok MS           QMP device_del, replies at DEVICE_DELETED
  plug ID                       -> ok              QMP device_add of the same adapter
  left                          -> ok SECONDS      what is left of the run's time limit
  setting NAME                  -> ok [VALUE]      the host's environment variable NAME (only
                                                   names starting HALCYON_RIG_), empty if unset
DEV is uart1 (ttyS1, telnet backend), uart2 (ttyS2), usb0 (the USB adapter) or parport.
"""
import argparse
import json
import os
import pathlib
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

IAC, BREAK, SB, SE = 0xFF, 0xF3, 0xFA, 0xF0
WILL, WONT, DO, DONT = 0xFB, 0xFC, 0xFD, 0xFE

# USB adapters the guest may unplug and plug: QMP id -> device_add arguments.
USB_ADAPTERS = {
    "usb0": {"driver": "usb-serial", "id": "usb0", "chardev": "usb0", "bus": "usb.0",
             "port": "1", "always-plugged": True},
}


def connect_unix(path, deadline):
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
            return sock
        except OSError:
            sock.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


class Backend:
    """The host end of one guest character device: collects what the guest sends."""

    def __init__(self, name, sock, telnet=False):
        self.name, self.sock, self.telnet = name, sock, telnet
        self.received = bytearray()
        self.cond = threading.Condition()
        self.paused = False
        self.echo = False  # sends what the guest sends straight back instead of keeping it
        self.telnet_state = []  # bytes of an unfinished telnet command
        threading.Thread(target=self._pump, name=f"backend-{name}", daemon=True).start()

    def _pump(self):
        while True:
            with self.cond:
                while self.paused:
                    self.cond.wait()
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            if self.telnet:
                data = self._strip_telnet(data)
            if self.echo:
                self.send(data)
                continue
            with self.cond:
                self.received += data
                self.cond.notify_all()

    def _strip_telnet(self, data):
        out = bytearray()
        for b in data:
            st = self.telnet_state
            if not st:
                if b == IAC:
                    st.append(b)
                else:
                    out.append(b)
            elif len(st) == 1:
                if b == IAC:
                    out.append(IAC)
                    st.clear()
                elif b in (WILL, WONT, DO, DONT, SB):
                    st.append(b)
                else:
                    st.clear()
            elif st[1] == SB:
                st.append(b)
                if len(st) >= 2 and st[-2] == IAC and b == SE:
                    st.clear()
            else:
                st.clear()
        return bytes(out)

    def send(self, data):
        if self.telnet:
            data = data.replace(b"\xff", b"\xff\xff")
        self.sock.sendall(data)

    def send_break(self):
        if not self.telnet:
            raise ValueError(f"{self.name} has no telnet backend")
        self.sock.sendall(bytes([IAC, BREAK]))

    def recv(self, count, timeout_s):
        deadline = time.monotonic() + timeout_s
        with self.cond:
            while len(self.received) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(left)
            data = bytes(self.received[:count])
            del self.received[:count]
            return data

    def clear(self):
        with self.cond:
            self.received.clear()

    def set_paused(self, paused):
        with self.cond:
            self.paused = paused
            self.cond.notify_all()


class Qmp:
    def __init__(self, sock):
        self.sock = sock
        self.file = sock.makefile("rwb", buffering=0)
        self.events = []
        self.cond = threading.Condition()
        self.replies = []
        self.file.readline()  # greeting
        threading.Thread(target=self._pump, name="qmp", daemon=True).start()
        self.command("qmp_capabilities")

    def _pump(self):
        for line in self.file:
            msg = json.loads(line)
            with self.cond:
                (self.events if "event" in msg else self.replies).append(msg)
                self.cond.notify_all()

    def command(self, name, **args):
        with self.cond:
            self.replies.clear()
        self.file.write(json.dumps({"execute": name, "arguments": args}).encode() + b"\n")
        with self.cond:
            if not self.cond.wait_for(lambda: self.replies, 10):
                raise TimeoutError(f"QMP {name}: no reply")
            reply = self.replies.pop(0)
        if "error" in reply:
            raise RuntimeError(reply["error"].get("desc", str(reply["error"])))
        return reply.get("return")

    def wait_event(self, name, device, timeout_s):
        def found():
            for e in self.events:
                if e["event"] == name and e.get("data", {}).get("device") == device:
                    return e
            return None
        with self.cond:
            event = self.cond.wait_for(found, timeout_s)
            if event is None:
                raise TimeoutError(f"no {name} for {device}")
            self.events.remove(event)
            return event


class Rig:
    def __init__(self, args):
        self.args = args
        self.sockets = pathlib.Path(tempfile.mkdtemp(prefix="halcyon-rig-"))
        self.backends = {}
        self.qmp = None
        self.deadline = None  # set when the guest starts

    def qemu_command(self):
        s, out, img = self.sockets, self.args.out, self.args.images
        def sock_chardev(name, extra=""):
            return ["-chardev", f"socket,id={name},path={s / name},server=on,wait=off{extra}"]
        cmd = [
            "qemu-system-x86_64", "-accel", "tcg", "-smp", "2", "-m", "2048", "-M", "pc",
            "-nodefaults", "-nographic", "-no-reboot", "-monitor", "none",
            "-kernel", str(img / "vmlinux"), "-initrd", str(img / "initramfs.cpio"),
            "-append", f"console=ttyS0 loglevel=4 panic=-1 rig.src={self.args.source} rig.out={out}",
            "-chardev", f"file,id=console,path={out / 'console.log'}",
            "-device", "isa-serial,chardev=console,index=0",
            *sock_chardev("uart1", ",telnet=on"), "-device", "isa-serial,chardev=uart1,index=1",
            *sock_chardev("uart2"), "-device", "isa-serial,chardev=uart2,index=2,irq=5",
            *sock_chardev("parport"), "-device", "isa-parallel,chardev=parport",
            "-device", "qemu-xhci,id=usb,addr=0x10",
            *sock_chardev("usb0"),
            "-device", "usb-serial,chardev=usb0,id=usb0,bus=usb.0,port=1,always-plugged=on",
            "-fsdev", "local,id=hostroot,path=/,security_model=none,readonly=on",
            "-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot",
            "-fsdev", f"local,id=rigout,path={out},security_model=none",
            "-device", "virtio-9p-pci,fsdev=rigout,mount_tag=rigout",
            "-device", "virtio-serial-pci",
            *sock_chardev("control"), "-device", "virtserialport,chardev=control,name=rig.control",
            "-qmp", f"unix:{s / 'qmp'},server=on,wait=off",
        ]
        return cmd

    def handle(self, words):
        op = words[0]
        if op == "ping":
            return ""
        if op in ("send", "recv", "clear", "pause", "resume", "break", "echo"):
            backend = self.backends.get(words[1])
            if backend is None:
                raise ValueError(f"no device {words[1]}")
            if op == "send":
                backend.send(bytes.fromhex(words[2]))
            elif op == "recv":
                return backend.recv(int(words[2]), int(words[3]) / 1000).hex()
            elif op == "clear":
                backend.clear()
            elif op == "break":
                backend.send_break()
            elif op == "echo":
                backend.echo = words[2] == "on"
            else:
                backend.set_paused(op == "pause")
            return ""
        if op == "unplug":
            start = time.monotonic()
            self.qmp.command("device_del", id=words[1])
            self.qmp.wait_event("DEVICE_DELETED", words[1], 10)
            return str(round((time.monotonic() - start) * 1000))
        if op == "plug":
            self.qmp.command("device_add", **USB_ADAPTERS[words[1]])
            return ""
        if op == "left":
            return str(max(0, int(self.deadline - time.monotonic())))
        if op == "setting":
            if not words[1].startswith("HALCYON_RIG_"):
                raise ValueError(f"not a rig setting: {words[1]}")
            return os.environ.get(words[1], "").strip()
        raise ValueError(f"unknown request {op}")

    def serve_control(self, sock):
        file = sock.makefile("rwb", buffering=0)
        pending = b""
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                return
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                words = line.decode().split()
                if not words:
                    continue
                try:
                    value = self.handle(words)
                    reply = "ok" + (" " + value if value else "")
                except Exception as e:  # every failure goes back to the guest's test
                    reply = "err " + " ".join(str(e).split())
                file.write(reply.encode() + b"\n")

    def run(self):
        out = self.args.out
        for stale in ("guest.rc", "guest.log", "console.log"):
            (out / stale).unlink(missing_ok=True)
        shutil.rmtree(out / "junit", ignore_errors=True)
        start = time.monotonic()
        self.deadline = start + self.args.timeout
        qemu = subprocess.Popen(self.qemu_command(), stdin=subprocess.DEVNULL,
                                stdout=open(out / "qemu.log", "wb"), stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + 60
            self.qmp = Qmp(connect_unix(str(self.sockets / "qmp"), deadline))
            for name, telnet in (("uart1", True), ("uart2", False), ("parport", False),
                                 ("usb0", False)):
                self.backends[name] = Backend(name, connect_unix(str(self.sockets / name), deadline),
                                              telnet)
            control = connect_unix(str(self.sockets / "control"), deadline)
            threading.Thread(target=self.serve_control, args=(control,), daemon=True).start()
            try:
                qemu.wait(self.args.timeout)
            except subprocess.TimeoutExpired:
                print(f"rig: guest still running after {self.args.timeout} s; stopping it")
                qemu.kill()
                qemu.wait()
        finally:
            if qemu.poll() is None:
                qemu.kill()
                qemu.wait()
            shutil.rmtree(self.sockets, ignore_errors=True)
        elapsed = time.monotonic() - start
        for log in ("guest.log",):
            if (out / log).exists():
                sys.stdout.write((out / log).read_text(errors="replace"))
        rc_file = out / "guest.rc"
        if not rc_file.exists():
            print("rig: the guest ended without a result; console and QEMU output follow")
            for log in ("console.log", "qemu.log"):
                if (out / log).exists():
                    sys.stdout.write((out / log).read_text(errors="replace")[-8000:])
            return 1
        rc = int(rc_file.read_text().strip() or 1)
        print(f"rig: guest ran for {elapsed:.1f} s, tests exited {rc}")
        return 0 if rc == 0 else 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--images", type=pathlib.Path, required=True)
    parser.add_argument("--build", type=pathlib.Path, required=True)
    parser.add_argument("--source", type=pathlib.Path, required=True)
    parser.add_argument("--out", type=pathlib.Path, required=True)
    parser.add_argument("--timeout", type=float, default=540)
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    sys.exit(Rig(args).run())


if __name__ == "__main__":
    main()
