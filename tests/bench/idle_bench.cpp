// SPDX-License-Identifier: Apache-2.0
// Idle benchmark: what open, unused ports cost a whole process in wake-ups, counted from outside
// in /proc/PID/task/*/status (voluntary and involuntary context switches of every thread, also
// of threads started during the window). In one run, each in a process of its own: a minimal C
// program with a thread blocked in poll(2) on each of N ptys, a bare JVM (the baseline of the
// Java rows), the Java API (IdleBench: ports open, with a listener each, with an untimed
// SerialPort.read blocked on each, with both; socket:// ports to a listener in the same JVM with
// a blocked read on each), and pyserial with a thread blocked in read on each of N ports.
// Also the time from a port's close to the return of the read blocked on it
// (for the C row: from a write to the eventfd its threads watch beside the pty, as a C reader is
// stopped; for pyserial: from its cancel_read), and for the Java rows that of the first port a
// process closes (set up alike and closed before the others are opened).
//   idle_bench --java JAVA --classpath CP --libpath DIR [--pyserial PEER.py] [--ports 100]
//              [--seconds 5]
#include <dirent.h>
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
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "pty_pair.h"

using namespace halcyon::bench;
using halcyon::testing::PtyPair;

namespace {

struct TaskCount {
    std::string name;
    long switches = 0;
};

// Every thread of `pid` with its context switches so far.
std::map<int, TaskCount> taskCounts(int pid) {
    std::map<int, TaskCount> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return out;
    while (const dirent* e = ::readdir(d.get())) {
        if (e->d_name[0] == '.') continue;
        std::ifstream status(dir + "/" + e->d_name + "/status");
        TaskCount t;
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) t.name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                t.switches += std::stol(line.substr(line.find(':') + 1));
            }
        }
        if (!t.name.empty()) out[std::stoi(e->d_name)] = t;
    }
    return out;
}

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
};

// Waits `settle` seconds after the peer is ready, counts over `seconds`, then asks it to quit.
Idle measure(Peer& peer, double settle, double seconds) {
    auto ready = peer.expect("ready");
    int pid = 0;
    ready >> pid;
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    const auto before = taskCounts(pid);
    const std::int64_t t0 = monotonicNanos();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto after = taskCounts(pid);
    const double span = static_cast<double>(monotonicNanos() - t0) / 1e9;
    Idle idle;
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

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--c-peer") return cPeer(std::stoi(argv[2]));
    PeerPaths paths;
    int ports = 100;
    double seconds = 5;
    const bool ok = parseArgs(argc, argv, paths, " [--ports N] [--seconds S]",
                              [&](const std::string& key, const std::string& value) {
                                  if (key == "--ports") ports = std::stoi(value);
                                  if (key == "--seconds") seconds = std::stod(value);
                              });
    if (!ok) return 2;
    ::signal(SIGPIPE, SIG_IGN);  // a peer that has exited before the last "quit"
    const double settle = 2;
    std::printf(
        "idle benchmark: %d ports (pty pairs), %.0f s counted after %.0f s settling, "
        "each row a process of its own; wake-ups = context switches of all its threads\n",
        ports, seconds, settle);
    const bool python = pyserialAvailable(paths);
    if (!python) std::printf("(pyserial not available: no pyserial figures)\n");

    struct Row {
        std::string name;
        std::vector<std::string> args;
        bool java;
        Idle idle;
    };
    const std::string n = std::to_string(ports);
    const auto java = [&](const std::string& mode) {
        auto args = javaArgs(paths);
        args.back() = "com.corvid.comm.IdleBench";
        args.push_back(mode);
        args.push_back(n);
        return args;
    };
    std::vector<Row> rows = {
        {"C: a thread in poll(2) on each pty", {"/proc/self/exe", "--c-peer", n}, false, {}},
        {"JVM alone (baseline of the Java rows)", java("bare"), true, {}},
        {"SerialPort: ports open", java("open"), true, {}},
        {"SerialPort: a listener on each", java("listener"), true, {}},
        {"SerialPort: a read blocked on each", java("read"), true, {}},
        {"SerialPort: a listener and a blocked read", java("both"), true, {}},
        {"SerialPort: socket:// ports, a blocked read", java("remote"), true, {}},
    };
    if (python) {
        rows.push_back(
            {"pyserial: a read blocked on each", {paths.python, paths.pyserialPeer}, false, {}});
    }
    for (Row& row : rows) {
        Peer peer(row.args);
        if (row.args[0] == paths.python) peer.send("idle " + n);
        row.idle = measure(peer, settle, seconds);
    }
    const double base = rows[1].idle.perSecond;
    std::printf("\n%-44s %10s %10s %10s %12s %10s %10s\n", "idle process", "wakeups/s",
                "beyond JVM", "per port", "close->read", "worst", "first");
    std::printf("%-44s %10s %10s %10s %12s %10s %10s\n", "", "", "", "", "ms (median)", "ms",
                "close ms");
    for (const Row& row : rows) {
        // The C and pyserial rows have no JVM under them: what they cost is all "beyond".
        double beyond = row.java ? row.idle.perSecond - base : row.idle.perSecond;
        if (std::fabs(beyond) < 0.05) beyond = 0;  // no "-0.0" for noise; per port, below 0.5/s
        const bool baseline = &row == &rows[1];
        std::printf(
            "%-44s %10.1f %10s %10s", row.name.c_str(), row.idle.perSecond,
            baseline ? "" : fixed(beyond, 1).c_str(),
            baseline ? "" : fixed(std::fabs(beyond) < 0.5 ? 0.0 : beyond / ports, 2).c_str());
        if (row.idle.closeMedianMs > 0) {
            std::printf(" %12.3f %10.3f", row.idle.closeMedianMs, row.idle.closeWorstMs);
            if (row.idle.closeFirstMs > 0) std::printf(" %10.3f", row.idle.closeFirstMs);
        }
        std::printf("\n");
    }
    std::printf(
        "\nwhere the wake-ups are (threads grouped by name, wake-ups a second, above 0.5)\n");
    for (const Row& row : rows) {
        std::printf("%-44s", row.name.c_str());
        int shown = 0;
        for (const auto& [name, rate] : row.idle.byFamily) {
            if (rate < 0.5 || shown == 6) break;
            std::printf(" %s %.1f;", name.c_str(), rate);
            ++shown;
        }
        std::printf("%s\n", shown == 0 ? " none" : "");
    }
    return 0;
}
