// SPDX-License-Identifier: Apache-2.0
// Transmit benchmark: every writer on the same kind of pty, in one run: a minimal C poll/write
// loop on a raw line and on a parity-marking line (set as the library's settings call sets
// them), the port's write-all (poll between partial writes, close event watched), the library
// through its natives, through SerialPort's output stream and through SerialPort.write, and
// pyserial as a peer. The pty master is drained as fast as it gives; the figures are medians of
// the runs, each also as a ratio to the C loop on a line set the same way (raw for fast receive
// and pyserial); the C loop also runs in a process of its own, as the other peers do. --only WORD
// keeps the C loops and the writers whose name has WORD (to trace one).
//   transmit_bench --java JAVA --classpath CP --libpath DIR [--pyserial PEER.py] [--mib 32]
//                  [--runs 5] [--only WORD]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench_support.h"
#include "pty_pair.h"
#include "serial/line_control.h"
#include "serial/serial_port.h"
#include "serial/transmit.h"

using namespace halcyon;
using namespace halcyon::bench;
using halcyon::testing::PtyPair;

namespace {

struct Figure {
    double seconds;
    double cpuSeconds;
};

// Drains the master as fast as it can until `size` bytes came; the time it took the last.
std::int64_t drain(int fd, std::size_t size) {
    std::vector<char> buf(1 << 16);
    std::size_t got = 0;
    while (got < size) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 5000) <= 0) break;
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    return monotonicNanos();
}

// The reference: write, and on EAGAIN poll for POLLOUT.
void plainLoop(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd pfd{fd, POLLOUT, 0};
            ::poll(&pfd, 1, -1);
        } else if (n < 0 && errno != EINTR) {
            return;
        }
    }
}

// Writes `size` bytes on the library's port with its line set for `mode`, through `write`.
template <typename Write>
Figure inProcess(std::size_t size, LineMode mode, Write write) {
    PtyPair pty;
    const int handle = openSerialPort(pty.slavePath());
    if (handle <= 0) throw std::runtime_error("cannot open " + pty.slavePath());
    PortRef port = allports().find(handle);
    setLine(port->fd.get(), mode);
    std::vector<std::uint8_t> data(size, 0x5a);
    std::int64_t end = 0;
    std::thread reader([&] { end = drain(pty.master(), size); });
    const std::int64_t start = monotonicNanos();
    const std::int64_t cpu0 = threadCpuNanos();
    write(*port, data.data(), size);
    const std::int64_t cpu = threadCpuNanos() - cpu0;
    reader.join();
    port.reset();
    closeSerialPort(handle);
    return {static_cast<double>(end - start) / 1e9, static_cast<double>(cpu) / 1e9};
}

// A transmit command to a peer: it answers "ready", writes, answers "sent CPU_NANOS".
Figure peerTransmit(Peer& peer, const std::string& command, std::size_t size,
                    const std::string& mode) {
    PtyPair pty;
    peer.send(command + " " + pty.slavePath() + " " + std::to_string(size) + " " + mode);
    peer.expect("ready");
    const std::int64_t start = monotonicNanos();
    const std::int64_t end = drain(pty.master(), size);
    auto sent = peer.expect("sent");
    std::int64_t cpu = 0;
    sent >> cpu;
    return {static_cast<double>(end - start) / 1e9, static_cast<double>(cpu) / 1e9};
}

// The C loop as a peer process of its own, as the JVM and pyserial are: "transmit PATH SIZE
// MODE" opens the pty's slave, sets its line, replies "ready", writes, replies "sent CPU_NANOS".
int cPeer() {
    char line[4096];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        char path[4000];
        char mode[16];
        std::size_t size = 0;
        if (std::sscanf(line, "transmit %3999s %zu %15s", path, &size, mode) != 3) {
            std::printf("@bye\n");
            std::fflush(stdout);
            return 0;
        }
        const int fd = ::open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        setLine(fd, std::string(mode) == "marks" ? LineMode::Marks : LineMode::Fast);
        std::vector<std::uint8_t> data(size, 0x5a);
        std::printf("@ready\n");
        std::fflush(stdout);
        const std::int64_t cpu0 = threadCpuNanos();
        plainLoop(fd, data.data(), size);
        std::printf("@sent %lld\n", static_cast<long long>(threadCpuNanos() - cpu0));
        std::fflush(stdout);
        ::close(fd);
    }
    return 0;
}

struct Writer {
    std::string name;
    std::size_t sameMode;  // the index of the C loop on a line set as this writer's
    std::function<Figure()> run;
    std::vector<double> rate, cpu;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--c-peer") return cPeer();
    PeerPaths paths;
    std::size_t mib = 32;
    int runs = 5;
    std::string only;
    const bool ok = parseArgs(argc, argv, paths, " [--mib N] [--runs N] [--only WORD]",
                              [&](const std::string& key, const std::string& value) {
                                  if (key == "--mib") mib = std::stoul(value);
                                  if (key == "--runs") runs = std::stoi(value);
                                  if (key == "--only") only = value;
                              });
    if (!ok) return 2;
    ::signal(SIGPIPE, SIG_IGN);
    const std::size_t size = mib << 20;
    const double mibs = static_cast<double>(mib);
    std::printf("transmit benchmark: %zu MiB per run, %d runs, medians; pty pairs\n", mib, runs);

    Peer child(javaArgs(paths));
    Peer cProcess({"/proc/self/exe", "--c-peer"});
    peerTransmit(child, "transmit", 8 << 20, "marks");  // warm the JIT up
    peerTransmit(child, "apitransmit", 8 << 20, "marks");
    peerTransmit(child, "apiwrite", 8 << 20, "marks");
    std::unique_ptr<Peer> python;
    if (pyserialAvailable(paths)) {
        python = std::make_unique<Peer>(std::vector<std::string>{paths.python, paths.pyserialPeer});
    } else {
        std::printf("(pyserial not available: no pyserial figures)\n");
    }
    std::vector<Writer> writers;
    constexpr std::size_t raw = 0, marked = 1;  // the C loops, first
    const auto add = [&](std::string name, std::size_t sameMode, std::function<Figure()> run) {
        if (writers.size() > marked && name.find(only) == std::string::npos) return;
        Writer& w = writers.emplace_back();
        w.name = std::move(name);
        w.sameMode = sameMode;
        w.run = std::move(run);
    };
    const auto plain = [](PortInfo& p, const std::uint8_t* d, std::size_t n) {
        plainLoop(p.fd.get(), d, n);
    };
    const auto writeAll = [](PortInfo& p, const std::uint8_t* d, std::size_t n) {
        transmit::writeAll(p.fd.get(), d, n, p.closeWakeup.fd());
    };
    add("C loop, raw line", raw, [&] { return inProcess(size, LineMode::Fast, plain); });
    add("C loop, parity marking line", marked,
        [&] { return inProcess(size, LineMode::Marks, plain); });
    // The same loop from another process: what crossing processes costs any writer that is not
    // in the process draining the pty (the JVM, pyserial).
    add("C loop in a process of its own, error marks", marked,
        [&] { return peerTransmit(cProcess, "transmit", size, "marks"); });
    add("library writeAll without JVM, error marks", marked,
        [&] { return inProcess(size, LineMode::Marks, writeAll); });
    add("library natives, error marks (default)", marked,
        [&] { return peerTransmit(child, "transmit", size, "marks"); });
    add("library SerialPort stream, error marks", marked,
        [&] { return peerTransmit(child, "apitransmit", size, "marks"); });
    add("library SerialPort.write, error marks", marked,
        [&] { return peerTransmit(child, "apiwrite", size, "marks"); });
    add("library natives, fast receive", raw,
        [&] { return peerTransmit(child, "transmit", size, "fast"); });
    add("library SerialPort stream, fast receive", raw,
        [&] { return peerTransmit(child, "apitransmit", size, "fast"); });
    if (python) {
        add("pyserial (raw)", raw, [&] { return peerTransmit(*python, "transmit", size, ""); });
    }

    // Each round starts one writer later, so that no writer always runs first (or right after
    // the same other one) while the machine's load drifts.
    for (int run = 0; run < runs; ++run) {
        for (std::size_t i = 0; i < writers.size(); ++i) {
            Writer& w = writers[(i + static_cast<std::size_t>(run)) % writers.size()];
            const Figure f = w.run();
            w.rate.push_back(mibs / f.seconds);
            w.cpu.push_back(f.cpuSeconds / mibs);
        }
    }
    // Ratios are medians of the rounds' own ratios (each writer against the C loop of the same
    // round), with their lowest and highest: the spread says how far one run can be off.
    const auto ratio = [runs](const std::vector<double>& a, const std::vector<double>& b) {
        std::vector<double> r;
        for (int i = 0; i < runs; ++i) r.push_back(a[i] / b[i]);
        return std::tuple{median(r), *std::min_element(r.begin(), r.end()),
                          *std::max_element(r.begin(), r.end())};
    };
    std::printf("\n%-44s %8s %8s %8s %11s %10s %8s\n", "throughput, write -> device", "MiB/s",
                "/raw C", "/same C", "(low-high)", "CPU ms/MiB", "/same C");
    for (const Writer& w : writers) {
        const Writer& same = writers[w.sameMode];
        const double toRaw = std::get<0>(ratio(w.rate, writers[raw].rate));
        const auto [toSame, low, high] = ratio(w.rate, same.rate);
        const double cpuToSame = std::get<0>(ratio(w.cpu, same.cpu));
        std::printf("%-44s %8.1f %8.2f %8.2f %5.2f-%-5.2f %10.2f %8.2f\n", w.name.c_str(),
                    median(w.rate), toRaw, toSame, low, high, median(w.cpu) * 1e3, cpuToSame);
    }
    return 0;
}
