// SPDX-License-Identifier: Apache-2.0
// Port discovery: which serial and parallel ports the host offers, and, inside a thin-client
// session, which devices are plugged into the user's terminal. The walks return the names to
// list and the count to report; the JNI layer hands them to Java.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "session/map_file.h"

namespace halcyon {

// Where the host's own Linux ports are looked for, after the fixed device names. Tests point
// these at fixture directories.
struct LinuxPortSources {
    std::string ttyClassDir = "/sys/class/tty";
    std::string printerClassDir = "/sys/class/printer";     // lp driver on a parallel port
    std::string usbPrinterClassDir = "/sys/class/usbmisc";  // USB printer class, lpN entries
    std::string devDir = "/dev";
};

struct DiscoveryOptions {
    LinuxPortSources linuxPorts;
    // Receives every mapping the walks add; empty means the terminal port map.
    MapEntrySink addMapping;
};

struct DiscoveryResult {
    std::vector<std::string> names;  // in the order they go into the Java list
    int count = 0;
    // A mapping could not be added for lack of memory (that entry is not listed).
    bool mappingLost = false;
};

// A host device found through sysfs: its device path and device number.
struct LinuxPort {
    std::string path;
    dev_t device;
};

// The serial enumeration: reads the map file (when given), lists the session's own serial
// devices, then the host's "/dev/term/" and "/dev/cua/" entries (logical names inside a
// session), then the host's own Linux serial ports. The count covers the host entries only.
DiscoveryResult discoverSerialPorts(const char* mapFile, const DiscoveryOptions& options = {});

// The parallel enumeration: the session's printer devices, then either the logical names of
// "/dev/bpp0" and "/dev/ecpp0" (inside a session) or "/dev/bpp0", "/dev/ecpp0" and the entries
// of "/dev/printers", then the host's own lp devices.
DiscoveryResult discoverParallelPorts(const DiscoveryOptions& options = {});

// Walks the session directory `subdir` under the session device root: each symbolic link to a
// device node is mapped from its full path to its entry name, and the name is listed. Names
// are not counted.
void findVelyxUSBDongles(const std::string& subdir, const MapEntrySink& addMapping,
                         DiscoveryResult& result);

// Walks one host serial directory (`dir` ends in "/"): every entry without a "." is counted and
// listed, under its full path outside a session or under its logical name inside one. Returns
// the number counted; the paths counted are appended to `considered` when it is not null.
int addPortInDir(const std::string& dir, DiscoveryResult& result,
                 std::vector<std::string>* considered = nullptr);

// Serial ports with a real driver behind them (tty class devices with a "device" link, except
// serial-core ports whose UART was not found), whose device node exists with the right number.
// Found from sysfs and stat alone: no device is opened. Sorted by name, numbers by value.
std::vector<LinuxPort> findLinuxSerialPorts(const LinuxPortSources& sources);

// Printer ports of the lp driver ("/dev/lpN") and of the USB printer class ("/dev/usb/lpN"),
// found the same way.
std::vector<LinuxPort> findLinuxParallelPorts(const LinuxPortSources& sources);

}  // namespace halcyon
