#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Builds the rig's guest initramfs and its uncompressed kernel from an unpacked kernel package.

Usage: initramfs.py KERNEL_TREE OUT_DIR EARLY_MODULES LATE_MODULES

KERNEL_TREE is the directory the kernel package was unpacked into (dpkg -x). EARLY_MODULES
(comma-separated) are loaded by the init script before the guest's root is mounted;
LATE_MODULES are loaded by the guest's test script once it listens for device events. Writes
OUT_DIR/vmlinux (the kernel's ELF image, which QEMU boots directly, skipping the decompressor)
and OUT_DIR/initramfs.cpio: busybox, the init script, the named modules and every module they
depend on, in load order (lists modules/early and modules/late; dependencies are read from each
module's .modinfo, since the package carries no modules.dep).
"""
import lzma
import pathlib
import shutil
import stat
import sys

HERE = pathlib.Path(__file__).resolve().parent


def module_key(name):
    return name.replace("-", "_")


def find_modules(tree):
    """Maps each module name to its file under lib/modules/*/kernel."""
    found = {}
    for base in (tree / "lib" / "modules").glob("*"):
        for path in base.rglob("*.ko*"):
            name = path.name.split(".ko")[0]
            found[module_key(name)] = path
    return found


def module_bytes(path):
    data = path.read_bytes()
    if path.name.endswith(".xz"):
        data = lzma.decompress(data)
    return data


def module_depends(data):
    marker = b"\0depends="
    at = data.find(marker)
    if at < 0:
        return []
    end = data.find(b"\0", at + 1)
    text = data[at + len(marker):end].decode()
    return [module_key(d) for d in text.split(",") if d]


def load_order(wanted, files, seen):
    order = []

    def visit(name, chain):
        if name in seen:
            return
        if name in chain:
            raise SystemExit(f"module dependency cycle at {name}")
        if name not in files:
            raise SystemExit(f"module {name} is not in the kernel package")
        for dep in module_depends(module_bytes(files[name])):
            visit(dep, chain + [name])
        seen.add(name)
        order.append(name)

    for name in wanted:
        visit(module_key(name), [])
    return order


def extract_vmlinux(tree, out):
    images = sorted((tree / "boot").glob("vmlinuz-*"))
    if not images:
        raise SystemExit("no kernel image in the package")
    blob = images[-1].read_bytes()
    at = blob.find(b"\xfd7zXZ\x00")
    if at < 0:
        raise SystemExit("the kernel image carries no xz payload")
    elf = lzma.LZMADecompressor().decompress(blob[at:])
    if not elf.startswith(b"\x7fELF"):
        raise SystemExit("the kernel payload is not an ELF image")
    tmp = out.with_suffix(".tmp")
    tmp.write_bytes(elf)
    tmp.rename(out)


class Cpio:
    """Writes a newc archive (the format the kernel unpacks as its initial root)."""

    def __init__(self, path):
        self.file = open(path, "wb")
        self.inode = 1

    def _entry(self, name, mode, data=b"", nlink=1):
        name_bytes = name.encode() + b"\0"
        fields = [self.inode, mode, 0, 0, nlink, 0, len(data), 0, 0, 0, 0, len(name_bytes), 0]
        self.inode += 1
        header = b"070701" + b"".join(b"%08X" % f for f in fields)
        self.file.write(header + name_bytes)
        self.file.write(b"\0" * (-(len(header) + len(name_bytes)) % 4))
        self.file.write(data)
        self.file.write(b"\0" * (-len(data) % 4))

    def directory(self, name):
        self._entry(name, stat.S_IFDIR | 0o755, nlink=2)

    def file_entry(self, name, data, mode=0o644):
        self._entry(name, stat.S_IFREG | mode, data)

    def symlink(self, name, target):
        self._entry(name, stat.S_IFLNK | 0o777, target.encode())

    def close(self):
        self._entry("TRAILER!!!", 0)
        self.file.close()


def main():
    if len(sys.argv) != 5:
        raise SystemExit(__doc__)
    tree, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    early_wanted = [m for m in sys.argv[3].split(",") if m]
    late_wanted = [m for m in sys.argv[4].split(",") if m]
    out.mkdir(parents=True, exist_ok=True)
    if not (out / "vmlinux").exists():
        extract_vmlinux(tree, out / "vmlinux")
    busybox = shutil.which("busybox") or "/bin/busybox"
    files = find_modules(tree)
    seen = set()
    early = load_order(early_wanted, files, seen)
    late = load_order(late_wanted, files, seen)

    tmp = out / "initramfs.cpio.tmp"
    archive = Cpio(tmp)
    for d in ("bin", "dev", "proc", "sys", "mnt", "modules"):
        archive.directory(d)
    archive.file_entry("bin/busybox", pathlib.Path(busybox).read_bytes(), 0o755)
    archive.symlink("bin/sh", "busybox")
    archive.file_entry("init", (HERE / "guest" / "init.sh").read_bytes(), 0o755)
    for name in early + late:
        archive.file_entry(f"modules/{name}.ko", module_bytes(files[name]))
    archive.file_entry("modules/early", "".join(n + "\n" for n in early).encode())
    archive.file_entry("modules/late", "".join(n + "\n" for n in late).encode())
    archive.close()
    tmp.rename(out / "initramfs.cpio")


if __name__ == "__main__":
    main()
