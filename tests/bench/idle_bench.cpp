// SPDX-License-Identifier: Apache-2.0
// Idle benchmark: what open, unused ports cost a whole process, measured from outside in /proc:
// its threads, its wake-ups (voluntary and involuntary context switches of every thread, also of
// threads started during the window), its CPU (utime+stime over the window), its resident
// memory and, for a JVM, its native memory as the JVM tracks it (NMT summary through jcmd, the
// committed total without the Java heap) and its Java heap in use. For each count of ports (--ports
// 1,100,1000), in one run, each row a process of its own: a minimal C program with a thread blocked
// in poll(2) on each of N ptys, pyserial with a thread blocked in read on each, a bare JVM (the
// baseline of the Java rows), and the Java API (IdleBench): ports open, with a listener each, with
// an untimed SerialPort.read blocked on each, with both, socket:// ports to a listener in the same
// JVM with a blocked read on each; and on a JDK 21 or later (--java21) its own bare JVM and a read
// blocked on a virtual thread on each port. With --before-classpath and --before-libpath (an
// earlier build of the library) every Java API row runs for both builds, next to each other.
// Also the time from a port's close to the return of the read blocked on it
// (for the C row: from a write to the eventfd its threads watch beside the pty, as a C reader is
// stopped; for pyserial: from its cancel_read), and for the Java rows that of the first port a
// process closes (set up alike and closed before the others are opened).
//   idle_bench --java JAVA --classpath CP --libpath DIR [--java21 JAVA] [--before-classpath CP
//              --before-libpath DIR] [--pyserial PEER.py] [--ports 1,100,1000] [--seconds 5]
//              [--nmt 0|1]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "proc_stats.h"
#include "pty_pair.h"

using namespace halcyon::bench;
using halcyon::testing::PtyPair;

namespace {

// Threads named alike (a trailing number or "#N" dropped) grouped, for the breakdown.
std::string family(std::string name) {
    while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) != 0 ||
                             name.back() == '#' || name.back() == '-' || name.back() == ' ')) {
        name.pop_back();
    }
    return name.empty() ? "?" : name;
}

std::string fixed(double value, int decimals) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

struct Idle {
    double perSecond = 0;
    std::vector<std::pair<std::string, double>> byFamily;  // wake-ups a second, largest first
    double closeMedianMs = -1, closeWorstMs = -1, closeFirstMs = -1;
    int threads = 0;            // at the end of the window
    double cpuMsPerSecond = 0;  // utime+stime over the window
    double residentMiB = -1;    // at the end of the window
    double nativeMiB = -1;      // the JVM's native memory tracking: committed in all
    double heapMiB = -1;        // Java heap in use after a collection, before the window
    long reading = -1;          // readers that reached their read (-1: not told)
    bool failed = false;        // the process ended before it replied
};

// What the native memory tracking of the JVM `pid` counts as committed, without the Java heap
// (whose committed size follows the collector's sizing, not the ports), in MiB (-1 without it).
double nativeMemoryMiB(const std::string& jcmd, int pid) {
    const std::string command = jcmd + " " + std::to_string(pid) + " VM.native_memory summary 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(command.c_str(), "r"), ::pclose);
    if (!out) return -1;
    char line[1024];
    double total = -1, heap = 0;
    while (std::fgets(line, sizeof line, out.get()) != nullptr) {
        const std::string text = line;
        const auto at = text.find("committed=");
        if (at == std::string::npos) continue;
        const double kb = std::stod(text.substr(at + 10));
        if (total < 0 && text.rfind("Total:", 0) == 0) total = kb;
        if (text.find("Java Heap (") != std::string::npos) heap = kb;
    }
    return total < 0 ? -1 : (total - heap) / 1024.0;
}

// Waits `settle` seconds after the peer is ready, counts over `seconds`, then asks it to quit;
// with `jcmd`, asks the JVM for its native memory after the count.
Idle measure(Peer& peer, double settle, double seconds, const std::string& jcmd) {
    auto ready = peer.expect("ready");
    int pid = 0;
    ready >> pid;
    Idle idle;
    long long heap = -1;
    if (ready >> heap && heap >= 0) idle.heapMiB = static_cast<double>(heap) / 1048576.0;
    ready >> idle.reading;
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    const auto before = taskCounts(pid);
    const double cpu0 = processCpuSeconds(pid);
    const std::int64_t t0 = monotonicNanos();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto after = taskCounts(pid);
    const double cpu1 = processCpuSeconds(pid);
    const double span = static_cast<double>(monotonicNanos() - t0) / 1e9;
    idle.threads = static_cast<int>(after.size());
    idle.cpuMsPerSecond = (cpu1 - cpu0) * 1000 / span;
    idle.residentMiB = residentMiB(pid);
    if (!jcmd.empty()) idle.nativeMiB = nativeMemoryMiB(jcmd, pid);
    std::map<std::string, long> families;
    long total = 0;
    for (const auto& [tid, t] : after) {
        const auto was = before.find(tid);
        const long n = t.switches - (was != before.end() ? was->second.switches : 0);
        total += n;
        families[family(t.name)] += n;
    }
    idle.perSecond = static_cast<double>(total) / span;
    for (const auto& [name, n] : families) {
        if (n > 0) idle.byFamily.emplace_back(name, static_cast<double>(n) / span);
    }
    std::sort(idle.byFamily.begin(), idle.byFamily.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    peer.send("quit");
    auto closed = peer.expect("closed");
    std::int64_t median = 0, worst = 0, first = 0;
    if (closed >> median >> worst) {
        idle.closeMedianMs = static_cast<double>(median) / 1e6;
        idle.closeWorstMs = static_cast<double>(worst) / 1e6;
    }
    if (closed >> first) idle.closeFirstMs = static_cast<double>(first) / 1e6;
    return idle;
}

// The C row's process: a thread blocked in poll(2) on each of `count` ptys (with an eventfd
// that ends it), as a minimal C reader waits; "quit" ends them and replies the close times.
int cPeer(int count) {
    std::vector<std::unique_ptr<PtyPair>> ptys;
    std::vector<int> slaves;
    std::vector<std::thread> threads;
    std::vector<std::int64_t> ended(static_cast<std::size_t>(count));
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    for (int i = 0; i < count; ++i) {
        ptys.push_back(std::make_unique<PtyPair>());
        slaves.push_back(::open(ptys.back()->slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
        threads.emplace_back([fd = slaves.back(), stop, &ended, i] {
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
            while (::poll(fds, 2, -1) >= 0 && (fds[1].revents & POLLIN) == 0) {
            }
            ended[static_cast<std::size_t>(i)] = monotonicNanos();
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("@ready %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    char line[256];
    while (std::fgets(line, sizeof line, stdin) != nullptr && std::string(line) != "quit\n") {
    }
    const std::int64_t t0 = monotonicNanos();
    const std::uint64_t one = 1;
    if (::write(stop, &one, sizeof one) != sizeof one) return 1;
    for (auto& t : threads) t.join();
    std::vector<double> times;
    for (const std::int64_t e : ended) times.push_back(static_cast<double>(e - t0));
    std::sort(times.begin(), times.end());
    std::printf("@closed %.0f %.0f\n", times.empty() ? 0.0 : times[times.size() / 2],
                times.empty() ? 0.0 : times.back());
    std::fflush(stdout);
    for (const int fd : slaves) ::close(fd);
    ::close(stop);
    // The driver's "quit" from Peer's destructor.
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
    std::printf("@bye\n");
    return 0;
}

// A row of the table: a process to start and what it measured.
struct Row {
    std::string name;
    std::vector<std::string> args;
    std::string jcmd;    // for a JVM: its jcmd, for the native memory ("" for none)
    int baseline = -1;   // for a Java API row: the index of its bare JVM's row
    std::string python;  // for pyserial: the command that sets it up
    std::string mode;    // the Java API rows' IdleBench mode, for the before/after summary
    std::string build;   // "before", "after" or ""
    Idle idle;
};

std::vector<int> countsOf(const std::string& list) {
    std::vector<int> out;
    std::size_t at = 0;
    while (at < list.size()) {
        const std::size_t comma = list.find(',', at);
        out.push_back(std::stoi(list.substr(at, comma - at)));
        at = comma == std::string::npos ? list.size() : comma + 1;
    }
    return out;
}

// "x.y" with `decimals`, or "-" for a figure not taken (negative).
std::string figure(double value, int decimals) {
    return value < 0 ? std::string("-") : fixed(value, decimals);
}

void printSection(int ports, const std::vector<Row>& rows, bool breakdown) {
    const std::string title = std::to_string(ports) + (ports == 1 ? " port" : " ports");
    std::printf("\n%-62s %7s %9s %8s %8s %8s %7s %7s %7s %7s %9s %8s %8s\n", title.c_str(),
                "threads", "wakeups/s", "beyond", "per port", "CPU", "RSS", "NMT", "heap",
                "reading", "close->", "worst", "first");
    std::printf("%-62s %7s %9s %8s %8s %8s %7s %7s %7s %7s %9s %8s %8s\n", "", "", "", "JVM", "",
                "ms/s", "MiB", "MiB", "MiB", "", "read ms", "ms", "close ms");
    for (const Row& row : rows) {
        if (row.idle.failed) {
            std::printf("%-62s failed (the process ended before it replied; see above)\n",
                        row.name.c_str());
            continue;
        }
        const bool bare = row.mode == "bare";
        // The C and pyserial rows have no JVM under them: what they cost is all "beyond".
        double beyond =
            row.baseline >= 0
                ? row.idle.perSecond - rows[static_cast<std::size_t>(row.baseline)].idle.perSecond
                : row.idle.perSecond;
        if (std::fabs(beyond) < 0.05) beyond = 0;  // no "-0.0" for noise; per port, below 0.5/s
        std::printf("%-62s %7d %9.1f %8s %8s %8.1f %7.1f %7s %7s %7s", row.name.c_str(),
                    row.idle.threads, row.idle.perSecond, bare ? "" : fixed(beyond, 1).c_str(),
                    bare ? ""
                         : fixed(std::fabs(beyond) < 0.5 || std::fabs(beyond / ports) < 0.005
                                     ? 0.0
                                     : beyond / ports,
                                 2)
                               .c_str(),
                    row.idle.cpuMsPerSecond, row.idle.residentMiB,
                    figure(row.idle.nativeMiB, 1).c_str(), figure(row.idle.heapMiB, 1).c_str(),
                    row.idle.reading < 0 ? "" : std::to_string(row.idle.reading).c_str());
        if (row.idle.closeMedianMs > 0) {
            std::printf(" %9.3f %8.3f", row.idle.closeMedianMs, row.idle.closeWorstMs);
            if (row.idle.closeFirstMs > 0) std::printf(" %8.3f", row.idle.closeFirstMs);
        }
        std::printf("\n");
    }
    if (!breakdown) return;
    std::printf(
        "\nwhere the wake-ups are at %d ports (threads grouped by name, wake-ups a second, above "
        "0.5)\n",
        ports);
    for (const Row& row : rows) {
        std::printf("%-62s", row.name.c_str());
        int shown = 0;
        for (const auto& [name, rate] : row.idle.byFamily) {
            if (rate < 0.5 || shown == 6) break;
            std::printf(" %s %.1f;", name.c_str(), rate);
            ++shown;
        }
        std::printf("%s\n", shown == 0 ? " none" : "");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--c-peer") return cPeer(std::stoi(argv[2]));
    PeerPaths paths;
    std::string counts = "1,100,1000", java21, beforeClasspath, beforeLibpath;
    double seconds = 5;
    bool nmt = true;
    const bool ok = parseArgs(
        argc, argv, paths,
        " [--java21 JAVA] [--before-classpath CP --before-libpath DIR] [--ports 1,100,1000]"
        " [--seconds S] [--nmt 0|1]",
        [&](const std::string& key, const std::string& value) {
            if (key == "--ports") counts = value;
            if (key == "--seconds") seconds = std::stod(value);
            if (key == "--java21") java21 = value;
            if (key == "--before-classpath") beforeClasspath = value;
            if (key == "--before-libpath") beforeLibpath = value;
            if (key == "--nmt") nmt = value != "0";
        });
    if (!ok) return 2;
    ::signal(SIGPIPE, SIG_IGN);  // a peer that has exited before the last "quit"
    const double settle = 2;
    std::printf(
        "idle benchmark: %s ports (pty pairs), %.0f s counted after %.0f s settling, "
        "each row a process of its own; wake-ups = context switches of all its threads; CPU = "
        "utime+stime over the window; NMT = the JVM's native memory tracking, committed, without "
        "the "
        "Java heap%s\n",
        counts.c_str(), seconds, settle, nmt ? "" : " (off: --nmt 0)");
    const bool python = pyserialAvailable(paths);
    if (!python) std::printf("(pyserial not available: no pyserial figures)\n");
    if (java21.empty()) std::printf("(no JDK 21 or later given: no virtual-thread rows)\n");

    struct Build {
        std::string label, classpath, libpath;
    };
    std::vector<Build> builds;
    if (!beforeClasspath.empty()) builds.push_back({"before", beforeClasspath, beforeLibpath});
    builds.push_back({beforeClasspath.empty() ? "" : "after", paths.classpath, paths.libpath});
    const Build plain{"", paths.classpath, paths.libpath};  // for the bare JVMs
    const auto jcmdOf = [&](const std::string& java) {
        return nmt ? java.substr(0, java.rfind('/') + 1) + "jcmd" : std::string();
    };
    // A Java row: IdleBench in `mode` on the JVM `java`, the library of `b`.
    const auto javaRow = [&](const std::string& name, const std::string& java, const Build& b,
                             const std::string& mode, int ports, int baseline) {
        Row row;
        row.name = name + (b.label.empty() ? "" : " [" + b.label + "]");
        row.args = {java};
        if (nmt) row.args.push_back("-XX:NativeMemoryTracking=summary");
        if (java == java21) row.args.push_back("--enable-native-access=ALL-UNNAMED");
        row.args.insert(row.args.end(), {"-Djava.library.path=" + b.libpath, "-cp", b.classpath,
                                         "com.corvid.comm.IdleBench", mode, std::to_string(ports)});
        row.jcmd = jcmdOf(java);
        row.baseline = baseline;
        row.mode = mode;
        row.build = b.label;
        return row;
    };
    const std::string jdk = java21.empty() ? "" : " (JDK 17)";
    std::vector<std::pair<int, std::vector<Row>>> sections;
    for (const int ports : countsOf(counts)) {
        const std::string n = std::to_string(ports);
        std::vector<Row> rows;
        Row c;
        c.name = "C: a thread in poll(2) on each pty";
        c.args = {"/proc/self/exe", "--c-peer", n};
        rows.push_back(c);
        if (python) {
            Row py;
            py.name = "pyserial: a read blocked on each";
            py.args = {paths.python, paths.pyserialPeer};
            py.python = "idle " + n;
            rows.push_back(py);
        }
        const int bare = static_cast<int>(rows.size());
        rows.push_back(
            javaRow("JVM alone" + jdk + " (baseline)", paths.java, plain, "bare", 0, -1));
        rows.back().name = "JVM alone" + jdk + " (baseline of the rows below)";
        const std::vector<std::pair<std::string, std::string>> modes = {
            {"open", "SerialPort: ports open"},
            {"listener", "SerialPort: a listener on each"},
            {"read", "SerialPort: a read blocked on each"},
            {"both", "SerialPort: a listener and a blocked read"},
            {"remote", "SerialPort: socket:// ports, a blocked read"},
        };
        for (const auto& [mode, name] : modes) {
            for (const Build& b : builds)
                rows.push_back(javaRow(name, paths.java, b, mode, ports, bare));
        }
        if (!java21.empty()) {
            const int bare21 = static_cast<int>(rows.size());
            rows.push_back(javaRow("JVM alone (JDK 21+: baseline of the rows below)", java21, plain,
                                   "bare", 0, -1));
            for (const Build& b : builds) {
                rows.push_back(javaRow("SerialPort: a read blocked on each, virtual thread", java21,
                                       b, "vread", ports, bare21));
            }
        }
        for (Row& row : rows) {
            std::fprintf(stderr, "  %d ports: %s\n", ports, row.name.c_str());
            try {
                Peer peer(row.args);
                if (!row.python.empty()) peer.send(row.python);
                row.idle = measure(peer, settle, seconds, row.jcmd);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "  %s failed: %s\n", row.name.c_str(), e.what());
                row.idle.failed = true;
            }
        }
        printSection(ports, rows, false);
        std::fflush(stdout);
        sections.emplace_back(ports, std::move(rows));
    }
    if (!sections.empty()) {
        std::printf("\n(all sections again, with where the wake-ups are)\n");
        for (const auto& [ports, rows] : sections) printSection(ports, rows, true);
    }
    if (builds.size() == 2) {
        std::printf(
            "\nbefore -> after: wake-ups a second beyond the JVM's own, CPU ms/s, threads\n");
        for (const auto& [ports, rows] : sections) {
            for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
                const Row& b = rows[i];
                const Row& a = rows[i + 1];
                if (b.build != "before" || a.build != "after") continue;
                const double base = rows[static_cast<std::size_t>(b.baseline)].idle.perSecond;
                const auto beyond = [base](const Row& r) {
                    const double v = r.idle.perSecond - base;
                    return std::fabs(v) < 0.05 ? 0.0 : v;
                };
                std::printf("%5d ports %-12s %9.1f -> %-9.1f %7.1f -> %-7.1f %5d -> %d\n", ports,
                            b.mode.c_str(), beyond(b), beyond(a), b.idle.cpuMsPerSecond,
                            a.idle.cpuMsPerSecond, b.idle.threads, a.idle.threads);
            }
        }
    }
    return 0;
}
