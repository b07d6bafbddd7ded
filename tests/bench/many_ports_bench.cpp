// SPDX-License-Identifier: Apache-2.0
// Many-ports benchmark: N pty ports (1,000 by default) read at once in one process, each port
// by a reader of its own, while feeder threads here write a known pattern into all the masters
// as fast as the ptys take it (epoll on the non-blocking masters). In one run, each row a
// process of its own with fresh ptys:
//   - the C best loop: one thread, one epoll set over all the slaves, reading everything;
//   - the Java API (ManyPortsBench, on a JDK 21 or later): SerialPort.read on a virtual thread
//     per port with the scheduler held to --carriers carrier threads, and on a platform thread
//     per port; for each Java build given (--classpath, and --before-classpath for an earlier
//     build of the library, whose rows run alternating with this one's);
//   - pyserial: a Python thread per port, blocked in read.
// Every byte is checked. Per row: the aggregate throughput (all bytes over the time from the
// first write to the last byte read), the CPU of the reading process (utime+stime), the ports
// that got all their bytes, bad bytes, when each port's first bytes came (median and worst
// over the ports, from the first write), the most threads and carrier threads the process had
// (sampled in /proc every 100 ms), and for the Java rows the flight recorder's count of
// jdk.VirtualThreadPinned (threshold 0) and jdk.VirtualThreadSubmitFailed events.
// Then the Java rows again with the first --silent ports (as many as the carriers by default)
// sent nothing: a read that holds its carrier while it waits on such a port takes that carrier
// from every other port, so there the other ports' figures show whether a waiting read pins.
//   many_ports_bench --java JAVA21 --classpath CP --libpath DIR [--before-classpath CP
//                    --before-libpath DIR] [--pyserial PEER.py] [--ports 1000] [--kib 1024]
//                    [--carriers 4] [--feeders 4] [--rounds 1] [--deadline 60] [--silent N]
//                    [--silent-deadline 10] [--cold 0|1] [--only TEXT] [--jfr-dir DIR]
// (--cold 1: the Java readers start without the warm-up read that loads the classes of a
// waiting read before the recording starts; --only TEXT: only the rows whose name holds TEXT.)
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "os/unique_fd.h"
#include "proc_stats.h"
#include "pty_pair.h"

using namespace halcyon::bench;
using halcyon::UniqueFd;
using halcyon::testing::PtyPair;

namespace {

// The byte at position k of port i's stream.
std::uint8_t patternByte(std::size_t port, std::uint64_t k) {
    return static_cast<std::uint8_t>(7 * port + k);
}

// The threads of `pid` now, and those of them that carry virtual threads (the JDK names its
// scheduler's workers "ForkJoinPool-N-worker-M"; the common pool's are "ForkJoinPool.common...").
std::pair<int, int> threadCounts(int pid) {
    const auto tasks = taskCounts(pid, false);
    int carriers = 0;
    for (const auto& [tid, t] : tasks) {
        if (t.name.rfind("ForkJoinPool-", 0) == 0) ++carriers;
    }
    return {static_cast<int>(tasks.size()), carriers};
}

// Writes each master's pattern, `total` bytes, as fast as its pty takes it: one epoll set over
// this feeder's share of the non-blocking masters, a master leaving the set once all is written.
void feed(const std::vector<int>& masters, const std::vector<std::size_t>& indices,
          std::uint64_t total, const std::atomic<bool>& stop) {
    const UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
    std::vector<std::uint64_t> sent(indices.size());
    for (std::size_t j = 0; j < indices.size(); ++j) {
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u64 = j;
        ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, masters[j], &ev);
    }
    // One period of every offset: a chunk for stream position k starts at chunk[k % 256].
    std::array<std::uint8_t, 256 + 4096> chunk{};
    std::size_t left = indices.size();
    std::array<epoll_event, 256> ready{};
    while (left > 0 && !stop.load(std::memory_order_relaxed)) {
        const int n = ::epoll_wait(ep.get(), ready.data(), static_cast<int>(ready.size()), 100);
        for (int r = 0; r < n; ++r) {
            const auto j = static_cast<std::size_t>(ready[static_cast<std::size_t>(r)].data.u64);
            const std::size_t port = indices[j];
            const std::uint64_t at = sent[j];
            const std::size_t len =
                static_cast<std::size_t>(std::min<std::uint64_t>(4096, total - at));
            for (std::size_t k = 0; k < len; ++k) chunk[k] = patternByte(port, at + k);
            const ssize_t w = ::write(masters[j], chunk.data(), len);
            if (w > 0) sent[j] += static_cast<std::uint64_t>(w);
            if (sent[j] >= total) {
                ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, masters[j], nullptr);
                --left;
            }
        }
    }
}

// The C row's process: one thread, one epoll set over every slave (raw, non-blocking), reading
// until each has `total` bytes or `deadlineMs` passed; replies as ManyPortsBench does.
int cPeer(const std::string& pathsFile, std::uint64_t total, int deadlineMs) {
    std::ifstream list(pathsFile);
    std::vector<UniqueFd> fds;
    for (std::string path; std::getline(list, path);) {
        fds.emplace_back(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        setLine(fds.back().get(), LineMode::Fast);
    }
    const std::size_t count = fds.size();
    const UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
    for (std::size_t i = 0; i < count; ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, fds[i].get(), &ev);
    }
    std::vector<std::uint64_t> got(count);
    std::vector<std::int64_t> first(count);
    std::uint64_t received = 0, bad = 0;
    std::size_t complete = 0;
    std::int64_t last = 0;
    std::printf("@ready %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    const std::int64_t end = monotonicNanos() + std::int64_t{deadlineMs} * 1000000;
    std::vector<std::uint8_t> buf(65536);
    std::array<epoll_event, 256> ready{};
    while (complete < count && monotonicNanos() < end) {
        const int n = ::epoll_wait(ep.get(), ready.data(), static_cast<int>(ready.size()), 100);
        for (int r = 0; r < n; ++r) {
            const auto i = static_cast<std::size_t>(ready[static_cast<std::size_t>(r)].data.u64);
            const ssize_t m = ::read(fds[i].get(), buf.data(), buf.size());
            if (m <= 0) continue;
            const auto len = static_cast<std::size_t>(m);
            if (first[i] == 0) first[i] = monotonicNanos();
            for (std::size_t k = 0; k < len; ++k) {
                if (buf[k] != patternByte(i, got[i] + k)) ++bad;
            }
            got[i] += len;
            received += len;
            if (got[i] >= total) {
                ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, fds[i].get(), nullptr);
                ++complete;
                last = monotonicNanos();
            }
        }
    }
    if (complete < count) last = monotonicNanos();
    const std::int64_t doneAt = monotonicNanos();
    for (auto& f : first) {
        if (f == 0) f = doneAt;
    }
    std::sort(first.begin(), first.end());
    std::printf("@done %lld %llu %llu %zu %lld %lld 0 0 -\n", static_cast<long long>(last),
                static_cast<unsigned long long>(received), static_cast<unsigned long long>(bad),
                complete, static_cast<long long>(first[count / 2]),
                static_cast<long long>(first.back()));
    std::fflush(stdout);
    char line[256];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
    std::printf("@bye\n");
    return 0;
}

struct Result {
    double mibPerSecond = 0;
    double cpuSeconds = 0;
    std::uint64_t received = 0, bad = 0;
    int complete = 0;
    double firstMedianMs = 0, firstWorstMs = 0;
    int maxThreads = 0, maxCarriers = 0;
    long pinned = -1, submitFailed = -1;
    std::string pinnedAt = "-";
    long failedReaders = 0;
    double seconds = 0;
};

struct Row {
    std::string name;
    std::vector<std::string> args;  // "{paths}" is replaced by the file of slave paths
    std::string python;             // for pyserial: "threads" or "select"
    std::vector<Result> runs;
    int silent = 0;  // the first ports, sent nothing
};

// One run of a row: fresh ptys, the peer started, fed, its reply and its threads taken.
Result runOnce(const Row& row, int ports, std::uint64_t total, int feeders, int deadlineS,
               const std::string& pathsFile) {
    std::vector<std::unique_ptr<PtyPair>> ptys;
    {
        std::ofstream list(pathsFile, std::ios::trunc);
        for (int i = 0; i < ports; ++i) {
            ptys.push_back(std::make_unique<PtyPair>());
            list << ptys.back()->slavePath() << "\n";
            const int master = ptys.back()->master();
            ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        }
    }
    std::vector<std::string> args = row.args;
    for (auto& a : args) {
        if (a == "{paths}") a = pathsFile;
    }
    Peer peer(args);
    if (!row.python.empty()) {
        peer.send("many " + pathsFile + " " + std::to_string(total) + " " +
                  std::to_string(deadlineS * 1000) + " " + row.python);
    }
    auto ready = peer.expect("ready");
    int pid = 0;
    ready >> pid;
    Result res;
    std::atomic<bool> stop{false};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling.load()) {
            const auto [all, carriers] = threadCounts(pid);
            res.maxThreads = std::max(res.maxThreads, all);
            res.maxCarriers = std::max(res.maxCarriers, carriers);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const double cpu0 = processCpuSeconds(pid);
    const std::int64_t t0 = monotonicNanos();
    std::vector<std::thread> feeding;
    std::vector<int> masters;
    for (const auto& p : ptys) masters.push_back(p->master());
    for (int f = 0; f < feeders; ++f) {
        std::vector<int> mine;
        std::vector<std::size_t> indices;
        for (std::size_t i = static_cast<std::size_t>(row.silent + f); i < masters.size();
             i += static_cast<std::size_t>(feeders)) {
            mine.push_back(masters[i]);
            indices.push_back(i);
        }
        feeding.emplace_back([mine, indices, total, &stop] { feed(mine, indices, total, stop); });
    }
    std::istringstream done;
    std::string failure;
    try {
        done = peer.expect("done");
    } catch (const std::exception& e) {
        failure = e.what();  // the threads here are joined before it is passed on
    }
    const double cpu1 = processCpuSeconds(pid);
    sampling = false;
    sampler.join();
    stop = true;
    for (auto& t : feeding) t.join();
    if (!failure.empty()) throw std::runtime_error(failure);
    long long last = 0, firstMedian = 0, firstWorst = 0;
    done >> last >> res.received >> res.bad >> res.complete >> firstMedian >> firstWorst >>
        res.pinned >> res.submitFailed >> res.pinnedAt;
    res.seconds = static_cast<double>(last - t0) / 1e9;
    res.mibPerSecond =
        res.seconds > 0 ? static_cast<double>(res.received) / 1048576.0 / res.seconds : 0;
    res.cpuSeconds = cpu1 - cpu0;
    res.firstMedianMs = static_cast<double>(firstMedian - t0) / 1e6;
    res.firstWorstMs = static_cast<double>(firstWorst - t0) / 1e6;
    if (!row.python.empty()) {
        res.failedReaders = res.pinned;  // pyserial's peer sends its failed readers there
        res.pinned = res.submitFailed = -1;
    }
    if (row.args[0] == "/proc/self/exe") res.pinned = res.submitFailed = -1;
    return res;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--c-peer") {
        return cPeer(argv[2], std::stoull(argv[3]), std::stoi(argv[4]));
    }
    PeerPaths paths;
    std::string beforeClasspath, beforeLibpath, jfrDir = "/tmp";
    int ports = 1000, kib = 1024, carriers = 4, feeders = 4, rounds = 1, deadline = 60;
    int silent = -1, silentDeadline = 10;
    bool cold = false;
    std::string only;  // the rows whose name holds this, or all
    const bool ok = parseArgs(
        argc, argv, paths,
        " [--before-classpath CP --before-libpath DIR] [--ports N] [--kib N] [--carriers N]"
        " [--feeders N] [--rounds N] [--deadline S] [--silent N] [--silent-deadline S]"
        " [--cold 0|1] [--only TEXT] [--jfr-dir DIR]",
        [&](const std::string& key, const std::string& value) {
            if (key == "--before-classpath") beforeClasspath = value;
            if (key == "--before-libpath") beforeLibpath = value;
            if (key == "--ports") ports = std::stoi(value);
            if (key == "--kib") kib = std::stoi(value);
            if (key == "--carriers") carriers = std::stoi(value);
            if (key == "--feeders") feeders = std::stoi(value);
            if (key == "--rounds") rounds = std::stoi(value);
            if (key == "--deadline") deadline = std::stoi(value);
            if (key == "--jfr-dir") jfrDir = value;
            if (key == "--cold") cold = value != "0";
            if (key == "--only") only = value;
            if (key == "--silent") silent = std::stoi(value);
            if (key == "--silent-deadline") silentDeadline = std::stoi(value);
        });
    if (!ok) return 2;
    if (silent < 0) silent = carriers;
    ::signal(SIGPIPE, SIG_IGN);
    const std::uint64_t total = std::uint64_t{static_cast<unsigned>(kib)} * 1024;
    const std::string pathsFile = jfrDir + "/many-ports-" + std::to_string(::getpid()) + ".txt";
    std::printf(
        "many-ports benchmark: %d pty ports, %d KiB into each (%.0f MiB in all) from %d feeder "
        "threads; a reader per port; %d s deadline; %d round(s), each row a process of its own\n",
        ports, kib, static_cast<double>(total) * ports / 1048576.0, feeders, deadline, rounds);
    const bool python = pyserialAvailable(paths);
    if (!python) std::printf("(pyserial not available: no pyserial figures)\n");

    std::vector<Row> rows;
    const std::string n = std::to_string(total), d = std::to_string(deadline * 1000);
    rows.push_back({"C: one epoll thread over all ports",
                    {"/proc/self/exe", "--c-peer", "{paths}", n, d},
                    "",
                    {}});
    struct Build {
        std::string label, classpath, libpath;
    };
    std::vector<Build> builds;
    if (!beforeClasspath.empty()) builds.push_back({"before", beforeClasspath, beforeLibpath});
    builds.push_back({beforeClasspath.empty() ? "" : "after", paths.classpath, paths.libpath});
    const std::string vt = std::to_string(carriers);
    // A Java row: readers of `kind` on build `b`, the first `quiet` ports sent nothing.
    const auto javaRow = [&](const std::string& kind, const Build& b, int quiet, int seconds) {
        std::vector<std::string> args = {paths.java};
        if (kind == "virtual") {
            args.push_back("-Djdk.virtualThreadScheduler.parallelism=" + vt);
            args.push_back("-Djdk.virtualThreadScheduler.maxPoolSize=" + vt);
        }
        const std::string tag =
            kind + (b.label.empty() ? "" : "-" + b.label) + (quiet > 0 ? "-silent" : "");
        if (cold) args.push_back("-Dbench.coldStart=true");
        args.insert(args.end(),
                    {"--enable-native-access=ALL-UNNAMED", "-Djava.library.path=" + b.libpath,
                     "-cp", b.classpath, "com.corvid.comm.ManyPortsBench", kind, "{paths}", n,
                     std::to_string(seconds * 1000), jfrDir + "/many-ports-" + tag + ".jfr",
                     std::to_string(quiet)});
        std::string name =
            "SerialPort.read, " + (kind == "virtual" ? "a virtual thread each (" + vt + " carriers)"
                                                     : std::string("a platform thread each"));
        if (!b.label.empty()) name += " [" + b.label + "]";
        if (quiet > 0) name = std::to_string(quiet) + " silent, " + name;
        Row row{name, args, "", {}};
        row.silent = quiet;
        return row;
    };
    for (const char* kind : {"virtual", "platform"}) {
        for (const Build& b : builds) rows.push_back(javaRow(kind, b, 0, deadline));
    }
    if (python) {
        rows.push_back({"pyserial: a Python thread each, in its read",
                        {paths.python, paths.pyserialPeer},
                        "threads",
                        {}});
        rows.push_back({"pyserial ports: one selectors loop, os.read",
                        {paths.python, paths.pyserialPeer},
                        "select",
                        {}});
    }
    if (silent > 0) {
        for (const char* kind : {"virtual", "platform"}) {
            for (const Build& b : builds) rows.push_back(javaRow(kind, b, silent, silentDeadline));
        }
    }
    if (!only.empty()) {
        rows.erase(std::remove_if(
                       rows.begin(), rows.end(),
                       [&](const Row& row) { return row.name.find(only) == std::string::npos; }),
                   rows.end());
    }
    for (int r = 0; r < rounds; ++r) {
        for (Row& row : rows) {
            try {
                row.runs.push_back(runOnce(row, ports, total, feeders, deadline, pathsFile));
            } catch (const std::exception& e) {
                std::fprintf(stderr, "  %s failed: %s\n", row.name.c_str(), e.what());
                row.runs.emplace_back();  // nothing arrived, as far as the table can tell
            }
            const Result& x = row.runs.back();
            std::fprintf(stderr, "  round %d %-60s %8.1f MiB/s %d/%d ports\n", r + 1,
                         row.name.c_str(), x.mibPerSecond, x.complete, ports);
        }
    }
    ::unlink(pathsFile.c_str());

    // The median run of each row by throughput (all its figures from that run).
    const auto pick = [](const Row& row) {
        std::vector<Result> v = row.runs;
        std::sort(v.begin(), v.end(),
                  [](const Result& a, const Result& b) { return a.mibPerSecond < b.mibPerSecond; });
        return v[v.size() / 2];
    };
    std::printf("\n%-70s %9s %8s %8s %9s %6s %9s %9s %7s %8s %7s %6s\n", "readers", "MiB/s",
                "seconds", "CPU s", "ports", "bad", "1st ms", "1st ms", "threads", "carriers",
                "pinned", "submit");
    std::printf("%-70s %9s %8s %8s %9s %6s %9s %9s %7s %8s %7s %6s\n", "", "", "", "", "complete",
                "bytes", "median", "worst", "max", "max", "events", "failed");
    for (const Row& row : rows) {
        const Result x = pick(row);
        const auto count = [](long v) { return v < 0 ? std::string("-") : std::to_string(v); };
        std::printf("%-70s %9.1f %8.2f %8.2f %4d/%-4d %6llu %9.1f %9.1f %7d %8s %7s %6s\n",
                    row.name.c_str(), x.mibPerSecond, x.seconds, x.cpuSeconds, x.complete,
                    ports - row.silent, static_cast<unsigned long long>(x.bad), x.firstMedianMs,
                    x.firstWorstMs, x.maxThreads,
                    x.maxCarriers > 0 ? std::to_string(x.maxCarriers).c_str() : "-",
                    count(x.pinned).c_str(), count(x.submitFailed).c_str());
    }
    for (const Row& row : rows) {
        const Result x = pick(row);
        if (x.pinned > 0) {
            std::printf("  %s: pinned in %s\n", row.name.c_str(), x.pinnedAt.c_str());
        }
        if (x.failedReaders > 0) {
            std::printf("  %s: %ld readers ended on an error (see above)\n", row.name.c_str(),
                        x.failedReaders);
        }
    }
    if (!builds.front().label.empty()) {
        std::printf("\nafter/before, throughput of the median runs\n");
        for (const Row& before : rows) {
            const auto at = before.name.find(" [before]");
            if (at == std::string::npos) continue;
            const std::string after = before.name.substr(0, at) + " [after]";
            for (const Row& row : rows) {
                const Result b = pick(before), a = pick(row);
                if (row.name == after && b.mibPerSecond > 0) {
                    std::printf("  %-62s x%.2f\n", before.name.substr(0, at).c_str(),
                                a.mibPerSecond / b.mibPerSecond);
                }
            }
        }
    }
    if (rounds > 1) {
        std::printf("\nevery run's MiB/s\n");
        for (const Row& row : rows) {
            std::printf("%-70s", row.name.c_str());
            for (const Result& x : row.runs) std::printf(" %8.1f", x.mibPerSecond);
            std::printf("\n");
        }
    }
    return 0;
}
