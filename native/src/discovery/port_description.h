// SPDX-License-Identifier: Apache-2.0
// What is behind each serial port, read from sysfs without opening the port: the kind of port,
// its driver and, for USB ports, the identity the device reports and the stable /dev/serial
// links that point at it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "discovery/discovery.h"

namespace halcyon {

enum class PortKind {
    Uart,            // an on-board or PCI UART (serial core)
    UsbAdapter,      // a USB serial adapter (usb-serial drivers)
    UsbCdcAcm,       // a USB CDC-ACM device (modems, boards with a USB port of their own)
    PseudoTerminal,  // a /dev/pts entry
    SessionName,     // a logical name inside a thin-client session
    Other,           // any other tty with a device behind it
};

// Text name of a kind, as Java and the tool show it.
const char* portKindName(PortKind kind);

struct PortDescription {
    std::string device;  // the path a program opens ("/dev/ttyUSB0", or a session name)
    PortKind kind = PortKind::Other;
    std::string driver;  // the kernel driver bound to the port's device ("ftdi_sio", "serial")
    // USB ports only (empty elsewhere, and where the device does not report them).
    std::string vendorId;   // four hex digits, "0403"
    std::string productId;  // "6001"
    std::string manufacturer;
    std::string product;
    std::string serialNumber;
    std::string interfaceNumber;           // two hex digits, "00"
    std::string busLocation;               // the USB device's bus path, "1-1.4"
    std::vector<std::string> byIdLinks;    // full paths under /dev/serial/by-id, sorted
    std::vector<std::string> byPathLinks;  // full paths under /dev/serial/by-path, sorted
};

// Describes the host port `path` (a node under sources.devDir) from the tty class entry `name`.
// nullopt when the entry has no device behind it, or when the port vanished while it was being
// read: a description is whole or absent. Attributes that are missing, unreadable, longer than
// a page or not UTF-8 leave their field empty.
std::optional<PortDescription> describeLinuxSerialPort(const LinuxPortSources& sources,
                                                       const std::string& name,
                                                       const std::string& path);

// Describes the serial ports that discovery lists, in its order: host ports from sysfs,
// pseudo-terminals and session names by their kind alone. A listed name that does not open a
// character device (a directory, a link to one, a regular file, a block device) is left out.
std::vector<PortDescription> describeSerialPorts(const char* mapFile,
                                                 const DiscoveryOptions& options = {});

}  // namespace halcyon
