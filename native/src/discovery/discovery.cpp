// SPDX-License-Identifier: Apache-2.0
#include "discovery/discovery.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <new>
#include <optional>
#include <set>

#include "common/utf8.h"
#include "os/os.h"
#include "session/port_map.h"
#include "session/session.h"

namespace halcyon {
namespace {

// Mode bits tested on the status of a link's target (stat follows links): 0xA000 selects
// character and block devices, regular files and sockets; 0x2000 character and block devices.
constexpr mode_t kLinkCandidateBits = 0xA000;
constexpr mode_t kDeviceBit = 0x2000;

// The open path translates a logical name only into a physical path shorter than this; a
// session device with a longer path could not be opened under its logical name.
constexpr std::size_t kMaxMappedPath = 1024;

const char* const kSessionSerialSubdir = "/dev/term";
const char* const kSessionPrinterSubdirs[] = {"/dev/printer", "/dev/printers"};
const char* const kHostSerialDirs[] = {"/dev/term/", "/dev/cua/"};
const char* const kHostBpp = "/dev/bpp0";
const char* const kHostEcpp = "/dev/ecpp0";
const char* const kHostPrintersDir = "/dev/printers";

// Calls `visit` with each entry name in directory order. A directory that cannot be opened
// yields nothing; a read error (the directory vanished, say) ends the walk.
template <typename Visit>
void forEachEntry(const std::string& path, Visit&& visit) {
    os::Directory dir(path);
    while (const auto name = dir.next()) visit(*name);
}

bool isDotOrDotDot(const std::string& name) {
    return name == "." || name == "..";
}

std::optional<struct stat> statPath(const std::string& path) {
    struct stat st {};
    if (!os::statPath(path, st)) return std::nullopt;
    return st;
}

bool isSymlink(const std::string& path) {
    char target[1];
    return os::readlink(path.c_str(), target, sizeof target) >= 0;
}

// Longest sysfs attribute: one page.
constexpr std::size_t kMaxAttributeBytes = 4096;

// The first line of a sysfs attribute file, without its trailing white space; nullopt when the
// file cannot be read or is empty.
std::optional<std::string> readAttribute(const std::string& path) {
    auto contents = os::readFile(path, kMaxAttributeBytes);
    if (!contents || contents->empty()) return std::nullopt;
    std::string line = contents->substr(0, contents->find('\n'));
    trimStringEnd(line);
    return line;
}

// A device number written as "major:minor".
std::optional<dev_t> parseDeviceNumber(const std::string& text) {
    unsigned major = 0;
    unsigned minor = 0;
    const char* const end = text.data() + text.size();
    auto [colon, ec1] = std::from_chars(text.data(), end, major);
    if (ec1 != std::errc{} || colon == end || *colon != ':') return std::nullopt;
    auto [last, ec2] = std::from_chars(colon + 1, end, minor);
    if (ec2 != std::errc{} || last != end) return std::nullopt;
    return ::makedev(major, minor);
}

// Orders names so that ttyS2 comes before ttyS10.
bool naturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const auto isDigit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)); };
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ie = i;
            std::size_t je = j;
            while (ie < a.size() && isDigit(a[ie])) ++ie;
            while (je < b.size() && isDigit(b[je])) ++je;
            // Compare the digit runs by value: without leading zeros, longer is larger.
            std::size_t is = i;
            std::size_t js = j;
            while (is + 1 < ie && a[is] == '0') ++is;
            while (js + 1 < je && b[js] == '0') ++js;
            if (ie - is != je - js) return ie - is < je - js;
            const int order = a.compare(is, ie - is, b, js, je - js);
            if (order != 0) return order < 0;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j])
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

// The class device `name` under `classDir` as a port, when its node `nodePath` exists as a
// character device with the number sysfs gives.
std::optional<LinuxPort> matchDeviceNode(const std::string& classDir, const std::string& name,
                                         const std::string& nodePath) {
    const auto number = readAttribute(classDir + "/" + name + "/dev");
    if (!number) return std::nullopt;
    const auto device = parseDeviceNumber(*number);
    if (!device) return std::nullopt;
    const auto st = statPath(nodePath);
    if (!st || !S_ISCHR(st->st_mode) || st->st_rdev != *device) return std::nullopt;
    return LinuxPort{nodePath, *device};
}

// Kernel names use "!" where the device node sits in a subdirectory of /dev.
std::string nodeName(std::string name) {
    std::replace(name.begin(), name.end(), '!', '/');
    return name;
}

std::vector<LinuxPort> sortedByName(std::vector<LinuxPort> ports) {
    std::sort(ports.begin(), ports.end(),
              [](const LinuxPort& a, const LinuxPort& b) { return naturalLess(a.path, b.path); });
    return ports;
}

MapEntrySink mappingSink(const DiscoveryOptions& options) {
    if (options.addMapping) return options.addMapping;
    return [](const PortMapEntry& entry) {
        addTerminalPortMapping(entry.terminalId, entry.physical, entry.logical);
    };
}

// Lists a host port: its logical name inside a session (when the map has one), its path
// outside. The terminal id is asked for each port, so the mode follows the session's answer.
// Returns whether the name was listed.
bool listHostPort(const std::string& path, DiscoveryResult& result) {
    if (const auto terminalId = getSessionTerminalID()) {
        auto logical = lookupLogicalPortMapping(*terminalId, path);
        if (!logical || !isValidUtf8(*logical)) return false;
        result.names.push_back(std::move(*logical));
        return true;
    }
    result.names.push_back(path);
    return true;
}

// Device numbers of the character devices behind `paths` (links followed).
std::set<dev_t> charDevicesOf(const std::vector<std::string>& paths) {
    std::set<dev_t> devices;
    for (const auto& path : paths) {
        const auto st = statPath(path);
        if (st && S_ISCHR(st->st_mode)) devices.insert(st->st_rdev);
    }
    return devices;
}

}  // namespace

void findVelyxUSBDongles(const std::string& subdir, const MapEntrySink& addMapping,
                         DiscoveryResult& result) {
    const auto devRoot = getSessionDevRoot();
    if (!devRoot) return;
    const std::string dirPath = *devRoot + subdir;
    const auto terminalId = getSessionTerminalID();
    if (!terminalId) return;

    forEachEntry(dirPath, [&](const std::string& name) {
        if (isDotOrDotDot(name)) return;
        const std::string entryPath = dirPath + "/" + name;
        const auto st = statPath(entryPath);
        if (!st) return;
        // Together: a symbolic link whose target is a character or block device.
        if ((st->st_mode & kLinkCandidateBits) != 0 && !isSymlink(entryPath)) return;
        if ((st->st_mode & kDeviceBit) == 0) return;
        // Java could not name it, or the open path could not translate back to it.
        if (!isValidUtf8(name) || entryPath.size() >= kMaxMappedPath) return;
        try {
            addMapping(PortMapEntry{*terminalId, entryPath, name});
        } catch (const std::bad_alloc&) {
            result.mappingLost = true;  // without its mapping the name would open nothing
            return;
        }
        result.names.push_back(name);
    });
}

int addPortInDir(const std::string& dir, DiscoveryResult& result,
                 std::vector<std::string>* considered) {
    int count = 0;
    forEachEntry(dir, [&](const std::string& name) {
        if (name.find('.') != std::string::npos) return;
        if (!isValidUtf8(name)) return;  // Java cannot name it: as if it were not there
        const std::string path = dir + name;
        listHostPort(path, result);
        ++count;
        if (considered != nullptr) considered->push_back(path);
    });
    return count;
}

std::vector<LinuxPort> findLinuxSerialPorts(const LinuxPortSources& sources) {
    std::vector<LinuxPort> ports;
    forEachEntry(sources.ttyClassDir, [&](const std::string& name) {
        if (name.empty() || name[0] == '.' || !isValidUtf8(name)) return;
        const std::string classEntry = sources.ttyClassDir + "/" + name;
        // Virtual terminals, consoles and pseudo-terminals have no device behind them.
        struct stat st {};
        if (!os::lstatPath(classEntry + "/device", st)) return;
        // A serial-core port whose UART was not detected reports type 0 (unknown).
        if (readAttribute(classEntry + "/type") == "0") return;
        if (auto port =
                matchDeviceNode(sources.ttyClassDir, name, sources.devDir + "/" + nodeName(name))) {
            ports.push_back(std::move(*port));
        }
    });
    return sortedByName(std::move(ports));
}

std::vector<LinuxPort> findLinuxParallelPorts(const LinuxPortSources& sources) {
    std::vector<LinuxPort> ports;
    const auto collect = [&](const std::string& classDir, const std::string& nodeDir) {
        forEachEntry(classDir, [&](const std::string& name) {
            if (name.rfind("lp", 0) != 0 || !isValidUtf8(name)) return;
            if (auto port = matchDeviceNode(classDir, name, nodeDir + nodeName(name))) {
                ports.push_back(std::move(*port));
            }
        });
    };
    collect(sources.printerClassDir, sources.devDir + "/");
    collect(sources.usbPrinterClassDir, sources.devDir + "/usb/");
    return sortedByName(std::move(ports));
}

DiscoveryResult discoverSerialPorts(const char* mapFile, const DiscoveryOptions& options) {
    DiscoveryResult result;
    const MapEntrySink addMapping = mappingSink(options);
    if (!parseMapPropFile(mapFile, addMapping)) result.mappingLost = true;

    findVelyxUSBDongles(kSessionSerialSubdir, addMapping, result);

    std::vector<std::string> considered;
    for (const char* dir : kHostSerialDirs) result.count += addPortInDir(dir, result, &considered);

    // The host's own ports, unless a fixed name above already reached the same device.
    const auto linuxPorts = findLinuxSerialPorts(options.linuxPorts);
    if (!linuxPorts.empty()) {
        const auto seen = charDevicesOf(considered);
        for (const LinuxPort& port : linuxPorts) {
            if (seen.count(port.device) != 0) continue;
            listHostPort(port.path, result);
            ++result.count;
        }
    }
    return result;
}

DiscoveryResult discoverParallelPorts(const DiscoveryOptions& options) {
    DiscoveryResult result;
    const MapEntrySink addMapping = mappingSink(options);
    for (const char* subdir : kSessionPrinterSubdirs)
        findVelyxUSBDongles(subdir, addMapping, result);

    const auto linuxPorts = findLinuxParallelPorts(options.linuxPorts);

    if (const auto terminalId = getSessionTerminalID()) {
        // Inside a session only the map decides; no host device is examined.
        const auto listMapped = [&](const std::string& physical) {
            auto logical = lookupLogicalPortMapping(*terminalId, physical);
            if (!logical || !isValidUtf8(*logical)) return;
            result.names.push_back(std::move(*logical));
            ++result.count;
        };
        listMapped(kHostBpp);
        listMapped(kHostEcpp);
        for (const LinuxPort& port : linuxPorts) listMapped(port.path);
        return result;
    }

    // Link texts of the two host ports; none when a port is not a link or the read failed.
    std::optional<std::string> bppLink;
    std::optional<std::string> ecppLink;
    std::vector<std::string> listed;

    if (const auto st = statPath(kHostBpp)) {
        if ((st->st_mode & kLinkCandidateBits) != 0) bppLink = os::readLinkText(kHostBpp);
        result.names.push_back(kHostBpp);
        listed.push_back(kHostBpp);
        result.count = 1;
    }
    if (const auto st = statPath(kHostEcpp)) {
        if ((st->st_mode & kLinkCandidateBits) != 0) ecppLink = os::readLinkText(kHostEcpp);
        ++result.count;
        listed.push_back(kHostEcpp);
        // The same port under both names is listed once. Two names that are not links are
        // two devices: no link text makes them equal.
        const bool sameTarget = bppLink && ecppLink && *bppLink == *ecppLink;
        if (!sameTarget) result.names.push_back(kHostEcpp);
    }

    const auto containedIn = [](const std::optional<std::string>& text, const std::string& part) {
        return text && text->find(part) != std::string::npos;
    };
    forEachEntry(kHostPrintersDir, [&](const std::string& name) {
        if (isDotOrDotDot(name)) return;
        const std::string path = std::string(kHostPrintersDir) + "/" + name;
        const auto st = statPath(path);
        if (!st || (st->st_mode & kLinkCandidateBits) == 0) return;
        const auto link = os::readLinkText(path);
        if (!link || link->empty()) return;
        // An entry that leads to one of the two host ports is already listed.
        if (containedIn(bppLink, *link) || containedIn(ecppLink, *link)) return;
        if (!isValidUtf8(name)) return;
        ++result.count;
        result.names.push_back(path);
        listed.push_back(path);
    });

    if (!linuxPorts.empty()) {
        const auto seen = charDevicesOf(listed);
        for (const LinuxPort& port : linuxPorts) {
            if (seen.count(port.device) != 0) continue;
            result.names.push_back(port.path);
            ++result.count;
        }
    }
    return result;
}

}  // namespace halcyon
