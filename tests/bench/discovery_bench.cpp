// SPDX-License-Identifier: Apache-2.0
// Discovery over 10,000 entries in /dev/term/: wall time of one serial enumeration outside a
// session, and inside one (every entry asks for the terminal id and looks the map up); then
// the reading of a port-map file of 100,000 terminals. Needs
// the private /dev and /opt:
//   tests/support/run_in_private_mounts.sh --dev -- build/tests/discovery_bench
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "session/map_file.h"
#include "session/port_map.h"
#include "session/session.h"

namespace fs = std::filesystem;
using namespace halcyon;

namespace {

constexpr int kEntries = 10000;
constexpr int kRuns = 15;

// Median and best wall time of kRuns enumerations, in milliseconds.
void measure(const char* label, int expectedCount, std::size_t expectedNames) {
    std::vector<double> times;
    for (int run = 0; run < kRuns; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const DiscoveryResult result = discoverSerialPorts(nullptr);
        const auto stop = std::chrono::steady_clock::now();
        if (result.count != expectedCount || result.names.size() != expectedNames) {
            std::fprintf(stderr, "%s: unexpected result (count %d, %zu names)\n", label,
                         result.count, result.names.size());
            std::exit(1);
        }
        times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("%-44s median %7.2f ms   best %7.2f ms   (%d runs)\n", label, times[kRuns / 2],
                times.front(), kRuns);
}

// Reading a port-map file of 100,000 terminals (two ports each) into an empty map, then
// reading it again (which adds nothing): the parse is linear in the number of terminals.
bool measureMapFile() {
    constexpr int kTerminals = 100000;
    const std::string path = "/tmp/halcyon-bench-map-" + std::to_string(::getpid());
    {
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < kTerminals; ++i) {
            out << "TERM" << i << " /dev/term/a" << i << " COM1 /dev/term/b" << i << " COM2\n";
        }
    }
    const auto bytes = fs::file_size(path);
    // The map may hold terminals already (the session measured before maps one).
    const std::size_t terminalsBefore = allTerminalPortMaps().size();
    bool ok = true;
    for (const char* label : {"first reading", "same file again"}) {
        const auto start = std::chrono::steady_clock::now();
        ok = ok && parseMapPropFile(path.c_str());
        const auto stop = std::chrono::steady_clock::now();
        std::printf("map file, %d terminals (%ju bytes), %-16s %8.1f ms\n", kTerminals,
                    static_cast<std::uintmax_t>(bytes), label,
                    std::chrono::duration<double, std::milli>(stop - start).count());
    }
    ok = ok && allTerminalPortMaps().size() == terminalsBefore + kTerminals &&
         terminalPortMappings("term99999").size() == 2;
    fs::remove(path);
    if (!ok) std::fprintf(stderr, "map file: unexpected result\n");
    return ok;
}

}  // namespace

int main() {
    const char* privateDev = std::getenv("HALCYON_PRIVATE_DEV");
    if (privateDev == nullptr || std::string(privateDev) != "1") {
        std::fprintf(stderr,
                     "run inside the private mounts: tests/support/run_in_private_mounts.sh "
                     "--dev -- %s\n",
                     "discovery_bench");
        return 77;
    }
    fs::create_directories("/dev/term");
    for (int i = 0; i < kEntries; ++i) {
        const std::string path = "/dev/term/port" + std::to_string(i);
        if (::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(240, static_cast<unsigned>(i))) != 0) {
            std::perror(path.c_str());
            return 1;
        }
    }
    std::printf("%d entries in /dev/term/\n", kEntries);
    measure("outside a session, no session library", kEntries, kEntries);

    fs::create_directories("/opt/CRVDvx/lib");
    fs::copy_file(HALCYON_STANDIN_LIBRARY, kSessionLibraryPath,
                  fs::copy_options::overwrite_existing);
    measure("outside a session, session library loaded", kEntries, kEntries);

    ::setenv("STANDIN_TERMINAL_ID", "T1", 1);
    ::setenv("STANDIN_DEVROOT", "/opt/sess", 1);
    for (int i = 0; i < 100; ++i)
        addTerminalPortMapping("T1", "/dev/term/port" + std::to_string(i * 100),
                               "COM" + std::to_string(i));
    measure("in a session, 100 of them mapped", kEntries, 100);
    return measureMapFile() ? 0 : 1;
}
