#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The native libraries in the jar against the build and the README.

Each library the jar carries is stripped (no symbol table, no debug sections) and names its
debug file in .gnu_debuglink; that file is in BUILD/native-debug/<platform>/, not in the jar,
and its CRC is the one the link records. The README's `unzip -l` listing of the libraries
gives each size within 5% of the built one (the listing printed on failure is the one to
paste). Exits 77 when the jar lacks a platform the README lists (a build without the cross
builds), after checking the ones it has.

    jar_natives_test.py BUILD_DIR README
"""
import os
import re
import subprocess
import sys
import tempfile
import zipfile
import zlib

TOLERANCE = 0.05


def sections(path):
    out = subprocess.run(["readelf", "-S", "-W", path], check=True, capture_output=True, text=True).stdout
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", out, re.M))


def debuglink(path):
    """The file name and CRC32 that the library's .gnu_debuglink section records."""
    out = subprocess.run(["readelf", "-x", ".gnu_debuglink", path], check=True, capture_output=True,
                         text=True).stdout
    data = b"".join(bytes.fromhex("".join(m.group(1).split()))
                    for m in re.finditer(r"^\s*0x[0-9a-f]+ ((?:[0-9a-f]{2,8} ){1,4})", out, re.M))
    name = data[: data.index(b"\0")].decode()
    # The CRC sits in the last four bytes, after the NUL-terminated name and its padding, in
    # the file's byte order (ELF header byte 5: 1 little-endian, 2 big-endian).
    order = "little" if open(path, "rb").read(6)[5] == 1 else "big"
    return name, int.from_bytes(data[-4:], order)


def main():
    build, readme = sys.argv[1], sys.argv[2]
    jar = os.path.join(build, "java", "halcyon-comm.jar")
    failures = []
    listed = {}
    for line in open(readme, encoding="utf-8"):
        m = re.match(r"^\s+(\d+)\s+(native/[^/\s]+/\S+\.so)\b", line)
        if m:
            listed[m.group(2)] = int(m.group(1))
    if not listed:
        failures.append(f"{readme} lists no native/<platform>/ library sizes")

    with zipfile.ZipFile(jar) as z, tempfile.TemporaryDirectory() as work:
        carried = [i for i in z.infolist() if i.filename.startswith("native/") and i.filename.endswith(".so")]
        debug_in_jar = [i.filename for i in z.infolist() if i.filename.endswith(".debug")]
        if debug_in_jar:
            failures.append(f"the jar carries debug files: {debug_in_jar}")
        print("built (unzip -l sizes):")
        for info in carried:
            print(f"  {info.file_size:>9}  {info.filename}")
        for info in carried:
            library = z.extract(info, work)
            platform = info.filename.split("/")[1]
            found = sections(library)
            kept = sorted(s for s in found if s == ".symtab" or s.startswith(".debug_"))
            if kept:
                failures.append(f"{info.filename} is not stripped: {', '.join(kept)}")
            if ".gnu_debuglink" not in found:
                failures.append(f"{info.filename} has no .gnu_debuglink")
            else:
                name, crc = debuglink(library)
                debug_file = os.path.join(build, "native-debug", platform, name)
                if not os.path.isfile(debug_file):
                    failures.append(f"{info.filename}: its debug file {debug_file} is missing")
                elif zlib.crc32(open(debug_file, "rb").read()) != crc:
                    failures.append(f"{info.filename}: {debug_file} is not its debug file (CRC differs)")
                elif ".debug_info" not in sections(debug_file):
                    failures.append(f"{debug_file} holds no .debug_info")
                else:
                    size = os.path.getsize(debug_file)
                    print(f"  {info.filename}: debug information in {debug_file} ({size} bytes)")
            if info.filename not in listed:
                failures.append(f"the README does not list {info.filename}")
            elif abs(listed[info.filename] - info.file_size) > TOLERANCE * info.file_size:
                failures.append(f"the README gives {listed[info.filename]} bytes for {info.filename}, "
                                f"the build makes {info.file_size}")
        missing = sorted(set(listed) - {i.filename for i in carried})

    for failure in failures:
        print("FAILED:", failure)
    if failures:
        return 1
    if missing:
        print("SKIPPED: the jar lacks", ", ".join(missing), "(build with HALCYON_CROSS=ON for every platform)")
        return 77
    print("jar natives: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
