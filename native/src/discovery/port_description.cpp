// SPDX-License-Identifier: Apache-2.0
#include "discovery/port_description.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "common/utf8.h"
#include "os/os.h"
#include "session/port_map.h"

namespace halcyon {
namespace {

// A sysfs attribute holds at most one page; anything longer is not a real attribute.
constexpr std::size_t kMaxAttributeBytes = 4096;

// An attribute's text without its trailing newline and white space; nullopt when it is missing,
// unreadable, empty, longer than a page or not UTF-8.
std::optional<std::string> readTextAttribute(const std::string& path) {
    auto contents = os::readFile(path, kMaxAttributeBytes + 1);
    if (!contents || contents->size() > kMaxAttributeBytes) return std::nullopt;
    while (!contents->empty() && std::isspace(static_cast<unsigned char>(contents->back())) != 0) {
        contents->pop_back();
    }
    if (contents->empty() || !isValidUtf8(*contents)) return std::nullopt;
    return contents;
}

// An attribute that must be exactly `digits` hex digits (USB ids, interface numbers).
std::string readHexAttribute(const std::string& path, std::size_t digits) {
    auto text = readTextAttribute(path);
    if (!text || text->size() != digits ||
        !std::all_of(text->begin(), text->end(),
                     [](unsigned char c) { return std::isxdigit(c) != 0; })) {
        return {};
    }
    std::transform(text->begin(), text->end(), text->begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return *text;
}

std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

bool exists(const std::string& path) {
    struct stat st {};
    return os::lstatPath(path, st);
}

// The name of the driver bound to a device directory (the last part of its "driver" link).
std::string driverOf(const std::string& deviceDir) {
    auto target = os::readLinkText(deviceDir + "/driver");
    if (!target || !isValidUtf8(*target)) return {};
    return lastComponent(*target);
}

// The driver of the device behind a tty. Since the serial core puts its own devices between a
// UART and its tty (the controller and port devices of the "serial-base" bus, whose drivers are
// named "ctrl" and "port"), those are passed to reach the controller's driver (serial8250,
// dw-apb-uart); other ttys name their own driver.
std::string portDriverOf(std::string deviceDir) {
    for (; !deviceDir.empty(); deviceDir = parentOf(deviceDir)) {
        const auto subsystem = os::readLinkText(deviceDir + "/subsystem");
        if (!subsystem || lastComponent(*subsystem) != "serial-base") break;
    }
    return deviceDir.empty() ? std::string() : driverOf(deviceDir);
}

// The character device number a path names, following links.
std::optional<dev_t> charDeviceOf(const std::string& path) {
    struct stat st {};
    if (!os::statPath(path, st) || !S_ISCHR(st.st_mode)) return std::nullopt;
    return st.st_rdev;
}

// The links in `dir` whose target is the character device `device`; links pointing nowhere
// are left out.
std::vector<std::string> linksTo(const std::string& dir, dev_t device) {
    std::vector<std::string> links;
    os::Directory listing(dir);
    while (auto entry = listing.next()) {
        if (*entry == "." || *entry == ".." || !isValidUtf8(*entry)) continue;
        const std::string link = dir + "/" + *entry;
        struct stat st {};
        if (!os::lstatPath(link, st) || !S_ISLNK(st.st_mode)) continue;
        if (charDeviceOf(link) == device) links.push_back(link);
    }
    std::sort(links.begin(), links.end());
    return links;
}

// Fills the USB fields from the interface directory at or above `deviceDir`; leaves `out`
// untouched when there is none or the device has no valid ids.
bool describeUsb(std::string dir, PortDescription& out) {
    for (; !dir.empty(); dir = parentOf(dir)) {
        if (exists(dir + "/bInterfaceNumber")) break;
    }
    if (dir.empty()) return false;
    const std::string usbDevice = parentOf(dir);
    PortDescription usb;
    usb.vendorId = readHexAttribute(usbDevice + "/idVendor", 4);
    usb.productId = readHexAttribute(usbDevice + "/idProduct", 4);
    if (usb.vendorId.empty() || usb.productId.empty()) return false;
    out.vendorId = std::move(usb.vendorId);
    out.productId = std::move(usb.productId);
    out.interfaceNumber = readHexAttribute(dir + "/bInterfaceNumber", 2);
    out.manufacturer = readTextAttribute(usbDevice + "/manufacturer").value_or("");
    out.product = readTextAttribute(usbDevice + "/product").value_or("");
    out.serialNumber = readTextAttribute(usbDevice + "/serial").value_or("");
    out.busLocation = lastComponent(usbDevice);
    if (!isValidUtf8(out.busLocation)) out.busLocation.clear();
    return true;
}

// Whether the device a listed name opens (through the session's port map for a logical name)
// is a character device. The host's port directories may hold anything, links to directories
// and regular files among it; only a character device is a serial port.
bool opensCharacterDevice(const std::string& name) {
    return charDeviceOf(translatePortName(name)).has_value();
}

bool isPseudoTerminalPath(const std::string& path) {
    return path.rfind("/dev/pts/", 0) == 0;
}

}  // namespace

const char* portKindName(PortKind kind) {
    switch (kind) {
        case PortKind::Uart:
            return "uart";
        case PortKind::UsbAdapter:
            return "usb-adapter";
        case PortKind::UsbCdcAcm:
            return "usb-cdc-acm";
        case PortKind::PseudoTerminal:
            return "pseudo-terminal";
        case PortKind::SessionName:
            return "session";
        case PortKind::Other:
            break;
    }
    return "other";
}

std::optional<PortDescription> describeLinuxSerialPort(const LinuxPortSources& sources,
                                                       const std::string& name,
                                                       const std::string& path) {
    const std::string classEntry = sources.ttyClassDir + "/" + name;
    const auto before = charDeviceOf(path);
    if (!before) return std::nullopt;
    const auto deviceDir = os::realPath(classEntry + "/device");
    if (!deviceDir) return std::nullopt;

    PortDescription out;
    out.device = path;
    out.driver = portDriverOf(*deviceDir);
    if (describeUsb(*deviceDir, out)) {
        out.kind = out.driver == "cdc_acm" ? PortKind::UsbCdcAcm : PortKind::UsbAdapter;
    } else if (exists(classEntry + "/uartclk") || exists(classEntry + "/port")) {
        out.kind = PortKind::Uart;
    }
    const std::string serialDir = sources.devDir + "/serial";
    out.byIdLinks = linksTo(serialDir + "/by-id", *before);
    out.byPathLinks = linksTo(serialDir + "/by-path", *before);

    // Gone, or replaced by another device, while it was read: no half description.
    if (!exists(classEntry + "/device") || charDeviceOf(path) != before) return std::nullopt;
    return out;
}

std::vector<PortDescription> describeSerialPorts(const char* mapFile,
                                                 const DiscoveryOptions& options) {
    const DiscoveryResult listed = discoverSerialPorts(mapFile, options);
    std::vector<PortDescription> out;
    const auto hostPorts = findLinuxSerialPorts(options.linuxPorts);
    for (const std::string& name : listed.names) {
        const auto host = std::find_if(hostPorts.begin(), hostPorts.end(),
                                       [&](const LinuxPort& p) { return p.path == name; });
        if (host != hostPorts.end()) {
            const std::string prefix = options.linuxPorts.devDir + "/";
            std::string entry = host->path.substr(prefix.size());
            std::replace(entry.begin(), entry.end(), '/', '!');
            if (auto described = describeLinuxSerialPort(options.linuxPorts, entry, host->path)) {
                out.push_back(std::move(*described));
            }
            continue;
        }
        if (!opensCharacterDevice(name)) continue;
        PortDescription other;
        other.device = name;
        if (isPseudoTerminalPath(name)) {
            other.kind = PortKind::PseudoTerminal;
        } else if (name.empty() || name[0] != '/') {
            other.kind = PortKind::SessionName;
        }
        out.push_back(std::move(other));
    }
    return out;
}

}  // namespace halcyon
