// SPDX-License-Identifier: Apache-2.0
// Receive benchmark: every reader on the same kind of pty, in one run, so that the figures are
// ratios within one run: a minimal C poll/read loop on a raw line and on a parity-marking line
// (set exactly as the library's settings call sets it; each also reading first and polling only
// when nothing waits, and "/best C" is the faster C loop in the reader's mode), the library through
// its natives and through SerialPort's streams, with error marks (what users run) and in fast
// receive, the library's receive path without the JVM, and pyserial as a peer. This program plays
// the device on the pty masters and runs the C loops itself; the Java half (ReceiveBench) and the
// pyserial reader (pyserial_peer.py) run as child processes and answer on lines starting with "@".
//
//   receive_bench --java JAVA --classpath CP --libpath DIR [--pyserial PEER.py] [--mib 32]
//                 [--runs 3] [--ports 1000] [--sections speed|all] [--only PART,PART...]
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "pty_pair.h"
#include "serial/line_control.h"
#include "serial/port_info.h"
#include "serial/receive/receive.h"
#include "serial/serial_port.h"
#include "serial/transmit.h"

using halcyon::testing::PtyPair;
using namespace halcyon::bench;

namespace {

// Sends standard output to /dev/null while it lives: every receive loop prints its exit line,
// which is kept out of the figures.
class QuietStdout {
public:
    QuietStdout() : saved_(::dup(1)), devNull_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {
        std::fflush(stdout);
        ::dup2(devNull_.get(), 1);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;
    ~QuietStdout() {
        std::fflush(stdout);
        ::dup2(saved_.get(), 1);
    }

private:
    halcyon::UniqueFd saved_;
    halcyon::UniqueFd devNull_;
};

halcyon::UniqueFd openSlave(const std::string& path) {
    halcyon::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) throw std::runtime_error("cannot open " + path);
    return fd;
}

// The device sends `bytes` bytes (no 0xFF, so no escapes: the common path) as fast as the pty
// takes them.
void sendPattern(const PtyPair& pty, std::size_t bytes) {
    std::vector<std::uint8_t> chunk(65536);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i % 251);
    std::size_t sent = 0;
    while (sent < bytes) {
        const std::size_t n = std::min(chunk.size(), bytes - sent);
        pty.writeAll(chunk.data(), n);
        sent += n;
    }
}

// Echoes whatever the port sends until `stop` becomes readable.
void echo(int master, int stop) {
    std::vector<char> buf(65536);
    pollfd fds[2] = {{master, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const ssize_t n = ::read(master, buf.data(), buf.size());
        if (n <= 0) continue;
        ssize_t done = 0;
        while (done < n) {
            const ssize_t w =
                ::write(master, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w > 0) done += w;
        }
    }
}

// --- The minimal C loops -----------------------------------------------------------------

struct Throughput {
    double seconds;
    double cpuSeconds;
};

// The minimal C reader: polls before every read, or (`readFirst`) reads first and polls only
// when nothing was there, the faster loop under a steady stream.
Throughput cThroughput(std::size_t bytes, LineMode mode, bool readFirst = false) {
    PtyPair pty;
    halcyon::UniqueFd fd = openSlave(pty.slavePath());
    setLine(fd.get(), mode);
    std::int64_t end = 0;
    std::int64_t cpu = 0;
    std::thread reader([&] {
        const std::int64_t cpu0 = threadCpuNanos();
        std::vector<std::uint8_t> buf(65536);
        std::size_t got = 0;
        int state = 0;
        pollfd pfd{fd.get(), POLLIN, 0};
        while (got < bytes) {
            if (!readFirst && ::poll(&pfd, 1, -1) < 0) continue;
            const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
            if (n < 0 && readFirst && errno == EAGAIN) ::poll(&pfd, 1, -1);
            if (n <= 0) continue;
            got += mode == LineMode::Marks ? unmark(buf.data(), static_cast<std::size_t>(n), state)
                                           : static_cast<std::size_t>(n);
        }
        end = monotonicNanos();
        cpu = threadCpuNanos() - cpu0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::int64_t start = monotonicNanos();
    sendPattern(pty, bytes);
    reader.join();
    return {static_cast<double>(end - start) / 1e9, static_cast<double>(cpu) / 1e9};
}

// The library's receive loop and blocking read without the JVM: a C++ thread runs the loop
// and another reads, as the Java threads would.
class DiscardSink final : public halcyon::ReadSink {
public:
    void store(const std::uint8_t* bytes, int count, int at) override {
        std::memcpy(buf_.data() + at, bytes, static_cast<std::size_t>(count));
    }

private:
    std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(65536);
};

// Opens the library's port on the pty and sets its line as the settings call does.
int openWithLine(const PtyPair& pty, LineMode mode) {
    const int handle = halcyon::openSerialPort(pty.slavePath());
    if (mode != LineMode::Unset) {
        halcyon::linectl::LineSettings s;
        s.errorMarks = mode == LineMode::Marks;
        if (!halcyon::linectl::applyLine(*halcyon::allports().find(handle), s)) {
            throw std::runtime_error("cannot set the line");
        }
    }
    return handle;
}

Throughput coreThroughput(std::size_t bytes, LineMode mode) {
    const QuietStdout quiet;
    PtyPair pty;
    const int handle = openWithLine(pty, mode);
    halcyon::PortRef port = halcyon::allports().find(handle);
    std::int64_t loopCpu = 0;
    std::thread loop([&] {
        const std::int64_t cpu0 = threadCpuNanos();
        halcyon::runReceiveLoop(*port);
        loopCpu = threadCpuNanos() - cpu0;
    });
    std::int64_t end = 0;
    std::int64_t readerCpu = 0;
    std::thread reader([&] {
        const std::int64_t cpu0 = threadCpuNanos();
        DiscardSink sink;
        std::size_t got = 0;
        while (got < bytes) {
            got +=
                static_cast<std::size_t>(halcyon::readFromRing(*port, sink, 65536, -1, -1).total);
        }
        end = monotonicNanos();
        readerCpu = threadCpuNanos() - cpu0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::int64_t start = monotonicNanos();
    sendPattern(pty, bytes);
    reader.join();
    halcyon::closeSerialPort(handle);
    loop.join();
    return {static_cast<double>(end - start) / 1e9, static_cast<double>(loopCpu + readerCpu) / 1e9};
}

struct Latency {
    double medianUs;
    double p99Us;
};

Latency fromTimes(std::vector<std::int64_t> times) {
    std::sort(times.begin(), times.end());
    return {static_cast<double>(times[times.size() / 2]) / 1e3,
            static_cast<double>(times[times.size() * 99 / 100]) / 1e3};
}

// Runs an echoing peer on the pty's master while `body` runs.
template <typename Body>
auto withEcho(const PtyPair& pty, Body body) {
    halcyon::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
    std::thread peer(echo, pty.master(), stop.get());
    auto result = body();
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(stop.get(), &one, sizeof one);
    peer.join();
    return result;
}

Latency cRoundTrip(std::size_t size, int iterations, LineMode mode) {
    PtyPair pty;
    halcyon::UniqueFd fd = openSlave(pty.slavePath());
    setLine(fd.get(), mode);
    return withEcho(pty, [&] {
        const std::vector<std::uint8_t> out(size, 0x5A);
        std::vector<std::uint8_t> in(size + 64);
        std::vector<std::int64_t> times;
        for (int i = -200; i < iterations; ++i) {
            const std::int64_t t = cRoundTripOnce(fd.get(), out, in, mode);
            if (i >= 0) times.push_back(t);
        }
        return fromTimes(times);
    });
}

// The library's write and blocking read without the JVM, against the same echoing peer.
Latency coreRoundTrip(std::size_t size, int iterations, LineMode mode) {
    const QuietStdout quiet;
    PtyPair pty;
    const int handle = openWithLine(pty, mode);
    halcyon::PortRef port = halcyon::allports().find(handle);
    std::thread loop([&] { halcyon::runReceiveLoop(*port); });
    const Latency result = withEcho(pty, [&] {
        std::vector<std::uint8_t> out(size, 0x5A);
        DiscardSink sink;
        std::vector<std::int64_t> times;
        for (int i = -200; i < iterations; ++i) {
            const std::int64_t t0 = monotonicNanos();
            halcyon::transmit::writeAll(port->fd.get(), out.data(), size, port->closeWakeup.fd());
            int got = 0;
            const int want = static_cast<int>(size);
            while (got < want) {
                got += halcyon::readFromRing(*port, sink, want - got, -1, want - got).total;
            }
            if (i >= 0) times.push_back(monotonicNanos() - t0);
        }
        return fromTimes(times);
    });
    halcyon::closeSerialPort(handle);
    loop.join();
    return result;
}

long threadSwitches(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    long sum = 0;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            sum += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return sum;
}

// Idle wake-ups of a C loop in poll on the device and a close eventfd, and the time from
// signalling that eventfd to the loop's exit.
std::pair<double, double> cIdleAndClose(int seconds) {
    PtyPair pty;
    halcyon::UniqueFd fd = openSlave(pty.slavePath());
    halcyon::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
    std::atomic<pid_t> tid{0};
    std::atomic<std::int64_t> ended{0};
    std::thread loop([&] {
        tid = ::gettid();
        pollfd fds[2] = {{fd.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
        for (;;) {
            ::poll(fds, 2, -1);
            if (fds[1].revents != 0) break;
        }
        ended = monotonicNanos();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long before = threadSwitches(tid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long after = threadSwitches(tid);
    const std::int64_t t0 = monotonicNanos();
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(stop.get(), &one, sizeof one);
    loop.join();
    return {static_cast<double>(after - before) / seconds, static_cast<double>(ended - t0) / 1e6};
}

// --- The peers -----------------------------------------------------------------------------

// A throughput command ("... PATH BYTES [MODE]") to the Java half or the pyserial reader: the
// peer answers "ready", the device sends, the peer answers "done END_NANOS CPU_NANOS".
Throughput peerThroughput(Peer& peer, const std::string& command, std::size_t bytes,
                          const std::string& mode) {
    PtyPair pty;
    peer.send(command + " " + pty.slavePath() + " " + std::to_string(bytes) + " " + mode);
    peer.expect("ready");
    const std::int64_t start = monotonicNanos();
    sendPattern(pty, bytes);
    auto done = peer.expect("done");
    std::int64_t end = 0;
    std::int64_t cpu = 0;
    done >> end >> cpu;
    return {static_cast<double>(end - start) / 1e9, static_cast<double>(cpu) / 1e9};
}

Latency peerRoundTrip(Peer& peer, const std::string& command, std::size_t size, int iterations,
                      const std::string& mode) {
    PtyPair pty;
    return withEcho(pty, [&] {
        peer.send(command + " " + pty.slavePath() + " " + std::to_string(size) + " " +
                  std::to_string(iterations) + " " + mode);
        auto r = peer.expect("rtt");
        double med = 0;
        double p99 = 0;
        r >> med >> p99;
        return Latency{med / 1e3, p99 / 1e3};
    });
}

double javaIdle(Peer& java, int seconds) {
    PtyPair pty;
    java.send("idle " + pty.slavePath() + " " + std::to_string(seconds));
    auto r = java.expect("idle");
    double switches = 0;
    r >> switches;
    return switches / seconds;
}

// Wake-ups per second of the loop and of a reader blocked in an untimed read, on an idle port
// whose reads have already taken input.
std::pair<double, double> javaIdleReading(Peer& java, int seconds) {
    PtyPair pty;
    java.send("idleread " + pty.slavePath() + " " + std::to_string(seconds));
    auto ready = java.expect("ready");
    pty.writeAll("x", 1);
    auto r = java.expect("idleread");
    double loop = 0;
    double reader = 0;
    r >> loop >> reader;
    return {loop / seconds, reader / seconds};
}

struct CloseTimes {
    double idleMedianMs, idleMaxMs, fullMedianMs, fullMaxMs;
};

CloseTimes javaClose(Peer& java, int repetitions) {
    java.send("close " + std::to_string(repetitions));
    auto r = java.expect("close");
    double v[4] = {};
    r >> v[0] >> v[1] >> v[2] >> v[3];
    return {v[0] / 1e6, v[1] / 1e6, v[2] / 1e6, v[3] / 1e6};
}

// Resident growth of a JVM per parked thread and per open port with its receive loop.
std::pair<double, double> javaResident(const PeerPaths& paths, const std::string& pathsFile,
                                       int count) {
    Peer child(
        javaArgs(paths, {"-Xms256m", "-Xmx256m", "-XX:+AlwaysPreTouch", "-XX:+UseSerialGC"}));
    child.send("memory " + pathsFile);
    auto r = child.expect("rss");
    double start = 0;
    double withThreads = 0;
    double withPorts = 0;
    r >> start >> withThreads >> withPorts;
    return {(withThreads - start) / count, (withPorts - withThreads) / count};
}

// Heap bytes per open port of the library itself, with every port's receive loop running.
double nativeHeapPerPort(const std::vector<std::unique_ptr<PtyPair>>& ptys) {
    const QuietStdout quiet;
    const struct mallinfo2 before = mallinfo2();
    std::vector<int> handles;
    for (const auto& pty : ptys) handles.push_back(halcyon::openSerialPort(pty->slavePath()));
    std::vector<std::thread> loops;
    loops.reserve(handles.size());
    const struct mallinfo2 opened = mallinfo2();
    for (int handle : handles) {
        loops.emplace_back([handle] { halcyon::runReceiveLoopForHandle(handle); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const struct mallinfo2 running = mallinfo2();
    for (int handle : handles) halcyon::closeSerialPort(handle);
    for (auto& loop : loops) loop.join();
    const auto used = [](const struct mallinfo2& m) {
        return static_cast<double>(m.uordblks + m.hblkhd);
    };
    if (used(running) > used(opened) + 1024.0 * static_cast<double>(handles.size())) {
        std::fprintf(stderr, "note: heap grew while the loops ran\n");
    }
    return (used(running) - used(before)) / static_cast<double>(handles.size());
}

// One reader of the throughput and round-trip tables.
struct Reader {
    std::string name;
    LineMode mode;  // how its line is set: its ratio to the best C loop is in the same mode
    std::function<Throughput()> throughput;       // empty: not in the throughput table
    std::function<Latency(std::size_t)> latency;  // empty: not in the round-trip table
    std::vector<double> rate, cpu;
    std::vector<double> rttMedian[2], rttP99[2];
};

}  // namespace

int main(int argc, char** argv) {
    PeerPaths paths;
    std::size_t mib = 32;
    int runs = 3;
    int portCount = 1000;
    std::string sections = "all";
    std::string only;  // runs only the readers whose name contains one of its parts
    const bool ok =
        parseArgs(argc, argv, paths,
                  " [--mib N] [--runs N] [--ports N] [--sections speed|all] [--only PART,PART...]",
                  [&](const std::string& key, const std::string& value) {
                      if (key == "--mib") mib = std::stoul(value);
                      if (key == "--runs") runs = std::stoi(value);
                      if (key == "--ports") portCount = std::stoi(value);
                      if (key == "--sections") sections = value;
                      if (key == "--only") only = value;
                  });
    if (!ok) return 2;
    ::signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    const std::size_t bytes = mib << 20;
    const double mibs = static_cast<double>(mib);
    std::printf("receive benchmark: %zu MiB per throughput run, %d runs, medians; pty pairs\n", mib,
                runs);

    Peer child(javaArgs(paths));
    peerThroughput(child, "throughput", 8 << 20, "marks");  // warm the JIT up
    peerThroughput(child, "apithroughput", 8 << 20, "marks");
    std::unique_ptr<Peer> python;
    if (pyserialAvailable(paths)) {
        python = std::make_unique<Peer>(std::vector<std::string>{paths.python, paths.pyserialPeer});
    } else {
        std::printf("(pyserial not available: no pyserial figures)\n");
    }
    constexpr int kIterations = 2000;
    const auto java = [&](const char* command, LineMode mode) {
        return [&child, &bytes, command, mode] {
            return peerThroughput(child, command, bytes, modeWord(mode));
        };
    };
    const auto javaRtt = [&](const char* command, LineMode mode) {
        return [&child, command, mode](std::size_t size) {
            return peerRoundTrip(child, command, size, kIterations, modeWord(mode));
        };
    };
    std::vector<Reader> readers;
    const auto add = [&readers](std::string name, LineMode mode,
                                std::function<Throughput()> throughput,
                                std::function<Latency(std::size_t)> latency) {
        Reader& r = readers.emplace_back();
        r.name = std::move(name);
        r.mode = mode;
        r.throughput = std::move(throughput);
        r.latency = std::move(latency);
    };
    const LineMode marks = LineMode::Marks, fast = LineMode::Fast, unset = LineMode::Unset;
    add(
        "C loop, raw line", fast, [&] { return cThroughput(bytes, fast); },
        [](std::size_t s) { return cRoundTrip(s, kIterations, LineMode::Fast); });
    add(
        "C loop, parity marking (undoes ff ff)", marks, [&] { return cThroughput(bytes, marks); },
        [](std::size_t s) { return cRoundTrip(s, kIterations, LineMode::Marks); });
    add("C loop, raw line, reads first", fast, [&] { return cThroughput(bytes, fast, true); }, {});
    add("C loop, parity marking, reads first", marks,
        [&] { return cThroughput(bytes, marks, true); }, {});
    add("library natives, error marks (default)", marks, java("throughput", marks),
        javaRtt("rtt", marks));
    add("library SerialPort streams, error marks", marks, java("apithroughput", marks),
        javaRtt("apirtt", marks));
    add(
        "library without JVM, error marks", marks, [&] { return coreThroughput(bytes, marks); },
        [](std::size_t s) { return coreRoundTrip(s, kIterations, LineMode::Marks); });
    add("library natives, fast receive", fast, java("throughput", fast), javaRtt("rtt", fast));
    add("library SerialPort streams, fast receive", fast, java("apithroughput", fast),
        javaRtt("apirtt", fast));
    add(
        "library without JVM, fast receive", fast, [&] { return coreThroughput(bytes, fast); },
        [](std::size_t s) { return coreRoundTrip(s, kIterations, LineMode::Fast); });
    if (python) {
        add(
            "pyserial (raw, no error marks)", fast,
            [&] { return peerThroughput(*python, "throughput", bytes, ""); },
            [&](std::size_t s) { return peerRoundTrip(*python, "rtt", s, kIterations, ""); });
    }
    add("reference: C loop, line never set", unset, [&] { return cThroughput(bytes, unset); }, {});
    add("reference: library natives, line never set", unset, java("throughput", unset), {});

    if (!only.empty()) {
        // Comma-separated name parts; both C loops always stay (the ratios need them).
        const auto wanted = [&](const std::string& name) {
            if (name.rfind("C loop, raw", 0) == 0 || name.rfind("C loop, parity", 0) == 0) {
                return true;
            }
            std::istringstream parts(only);
            for (std::string part; std::getline(parts, part, ',');) {
                if (name.find(part) != std::string::npos) return true;
            }
            return false;
        };
        std::erase_if(readers, [&](const Reader& r) { return !wanted(r.name); });
    }
    const std::size_t sizes[2] = {1, 64};
    // Every run takes each reader once in turn, so that a change in the machine's load hits
    // all of them alike, each run starting one reader later, so that none always goes first.
    const auto inTurn = [&readers](int run, auto&& each) {
        for (std::size_t i = 0; i < readers.size(); ++i) {
            each(readers[(i + static_cast<std::size_t>(run)) % readers.size()]);
        }
    };
    for (int run = 0; run < runs; ++run) {
        inTurn(run, [&](Reader& r) {
            if (!r.throughput) return;
            const Throughput t = r.throughput();
            r.rate.push_back(mibs / t.seconds);
            r.cpu.push_back(t.cpuSeconds / mibs);
        });
        for (int s = 0; s < 2; ++s) {
            inTurn(run, [&](Reader& r) {
                if (!r.latency) return;
                const Latency l = r.latency(sizes[s]);
                r.rttMedian[s].push_back(l.medianUs);
                r.rttP99[s].push_back(l.p99Us);
            });
        }
    }

    const double rawRate = median(readers[0].rate), markRate = median(readers[1].rate);
    const double rawCpu = median(readers[0].cpu), markCpu = median(readers[1].cpu);
    // The fastest C loop on a line set the same way (an unset line counts as raw).
    const auto best = [&readers](LineMode mode) {
        const bool marked = mode == LineMode::Marks;
        double rate = 0;
        for (const Reader& r : readers) {
            if (r.name.rfind("C loop", 0) == 0 && (r.mode == LineMode::Marks) == marked) {
                rate = std::max(rate, median(r.rate));
            }
        }
        return rate;
    };
    std::printf("\n%-44s %8s %8s %8s %8s %10s %8s %8s\n", "throughput, device -> read", "MiB/s",
                "/raw C", "/mark C", "/best C", "CPU ms/MiB", "/raw C", "/mark C");
    for (const Reader& r : readers) {
        if (r.rate.empty()) continue;
        const double rate = median(r.rate), cpu = median(r.cpu);
        std::printf("%-44s %8.1f %8.2f %8.2f %8.2f %10.2f %8.2f %8.2f\n", r.name.c_str(), rate,
                    rate / rawRate, rate / markRate, rate / best(r.mode), cpu * 1e3, cpu / rawCpu,
                    cpu / markCpu);
    }
    for (int s = 0; s < 2; ++s) {
        const double rawRtt = median(readers[0].rttMedian[s]);
        const double markRtt = median(readers[1].rttMedian[s]);
        std::printf("\n%-44s %8s %8s %8s %10s\n",
                    ("round trip " + std::to_string(sizes[s]) + " B (echo)").c_str(), "med us",
                    "/raw C", "/mark C", "p99 us");
        for (const Reader& r : readers) {
            if (r.rttMedian[s].empty()) continue;
            const double m = median(r.rttMedian[s]);
            std::printf("%-44s %8.1f %8.2f %8.2f %10.1f\n", r.name.c_str(), m, m / rawRtt,
                        m / markRtt, median(r.rttP99[s]));
        }
    }
    if (sections != "all") return 0;

    std::printf("\n%-34s %12s %12s %8s  %s\n", "figure", "C loop", "library", "", "target");
    const auto cIdle = cIdleAndClose(5);
    const double jIdle = javaIdle(child, 5);
    // Of the natives' loop thread and reader alone; the whole process through SerialPort is
    // the idle benchmark's (idle_bench.cpp).
    std::printf("%-34s %12.2f %12.2f %8s  <= 1\n", "idle wake-ups/s, natives' loop", cIdle.first,
                jIdle, "");
    const auto idleReading = javaIdleReading(child, 5);
    std::printf("%-34s %12s %12.2f %8s  <= 1\n", "  with a read blocked: loop", "",
                idleReading.first, "");
    std::printf("%-34s %12s %12.2f %8s  <= 1\n", "  with a read blocked: reader", "",
                idleReading.second, "");
    const CloseTimes close = javaClose(child, 21);
    std::printf("%-34s %12.3f %12.3f %8s  < 10\n", "close -> loop exit, idle (ms)", cIdle.second,
                close.idleMedianMs, "");
    std::printf("%-34s %12s %12.3f %8s\n", "  worst of 21", "", close.idleMaxMs, "");
    std::printf("%-34s %12s %12.3f %8s  < 10\n", "close -> loop exit, ring full (ms)", "",
                close.fullMedianMs, "");
    std::printf("%-34s %12s %12.3f %8s\n", "  worst of 21", "", close.fullMaxMs, "");

    // Memory: portCount ports with their loops against portCount parked Java threads.
    std::vector<std::unique_ptr<PtyPair>> ptys;
    const std::string pathsFile = "/tmp/halcyon-receive-bench-" + std::to_string(::getpid());
    {
        std::ofstream list(pathsFile);
        for (int i = 0; i < portCount; ++i) {
            ptys.push_back(std::make_unique<PtyPair>());
            list << ptys.back()->slavePath() << "\n";
        }
    }
    const auto [perThread, perPort] = javaResident(paths, pathsFile, portCount);
    std::remove(pathsFile.c_str());
    std::printf("%-34s %12s %12.1f %8s\n", "resident per parked thread (KiB)", "", perThread / 1024,
                "");
    std::printf("%-34s %12s %12.1f %8s\n", "resident per port + loop (KiB)", "", perPort / 1024,
                "");
    std::printf("%-34s %12s %12.1f %8s  <= 32\n", "  native beyond the thread (KiB)", "",
                (perPort - perThread) / 1024, "");
    std::printf("%-34s %12s %12.1f %8s  <= 32\n", "  library heap per port (KiB)", "",
                nativeHeapPerPort(ptys) / 1024, "");
    return 0;
}
