// SPDX-License-Identifier: Apache-2.0
// Receive benchmark: the library's receive path (Java read over the receive loop) side by side
// with a minimal C poll/read loop on the same kind of pty, in one run. This program plays the
// device on the pty masters and runs the C loop itself; the Java half (ReceiveBench) runs in a
// child JVM and answers on lines starting with "@".
//
//   receive_bench --java JAVA --classpath CP --libpath DIR [--mib 64] [--ports 1000]
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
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
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pty_pair.h"
#include "serial/port_info.h"
#include "serial/receive/receive.h"
#include "serial/serial_port.h"
#include "serial/transmit.h"

using halcyon::testing::PtyPair;

namespace {

std::int64_t monotonicNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

std::int64_t threadCpuNanos() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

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

// --- The minimal C loop ------------------------------------------------------------------

struct Throughput {
    double seconds;
    double cpuSeconds;
};

Throughput cThroughput(std::size_t bytes, std::size_t readSize) {
    PtyPair pty;
    halcyon::UniqueFd fd = openSlave(pty.slavePath());
    std::int64_t end = 0;
    std::int64_t cpu = 0;
    std::thread reader([&] {
        const std::int64_t cpu0 = threadCpuNanos();
        std::vector<char> buf(readSize);
        std::size_t got = 0;
        pollfd pfd{fd.get(), POLLIN, 0};
        while (got < bytes) {
            if (::poll(&pfd, 1, -1) < 0) continue;
            const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
            if (n > 0) got += static_cast<std::size_t>(n);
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

Throughput coreThroughput(std::size_t bytes) {
    const QuietStdout quiet;
    PtyPair pty;
    const int handle = halcyon::openSerialPort(pty.slavePath());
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

std::pair<double, double> cRoundTrip(std::size_t size, int iterations) {
    PtyPair pty;
    halcyon::UniqueFd fd = openSlave(pty.slavePath());
    halcyon::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
    std::thread peer(echo, pty.master(), stop.get());
    std::vector<char> out(size, 0x5A);
    std::vector<char> in(size);
    std::vector<std::int64_t> times;
    for (int i = -200; i < iterations; ++i) {
        const std::int64_t t0 = monotonicNanos();
        std::size_t sent = 0;
        while (sent < size) {
            const ssize_t w = ::write(fd.get(), out.data() + sent, size - sent);
            if (w > 0) sent += static_cast<std::size_t>(w);
        }
        std::size_t got = 0;
        pollfd pfd{fd.get(), POLLIN, 0};
        while (got < size) {
            ::poll(&pfd, 1, -1);
            const ssize_t n = ::read(fd.get(), in.data() + got, size - got);
            if (n > 0) got += static_cast<std::size_t>(n);
        }
        if (i >= 0) times.push_back(monotonicNanos() - t0);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(stop.get(), &one, sizeof one);
    peer.join();
    std::sort(times.begin(), times.end());
    return {static_cast<double>(times[times.size() / 2]) / 1e3,
            static_cast<double>(times[times.size() * 99 / 100]) / 1e3};
}

// The library's write and blocking read without the JVM, against the same echoing peer.
std::pair<double, double> coreRoundTrip(std::size_t size, int iterations) {
    const QuietStdout quiet;
    PtyPair pty;
    const int handle = halcyon::openSerialPort(pty.slavePath());
    halcyon::PortRef port = halcyon::allports().find(handle);
    std::thread loop([&] { halcyon::runReceiveLoop(*port); });
    halcyon::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
    std::thread peer(echo, pty.master(), stop.get());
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
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(stop.get(), &one, sizeof one);
    peer.join();
    halcyon::closeSerialPort(handle);
    loop.join();
    std::sort(times.begin(), times.end());
    return {static_cast<double>(times[times.size() / 2]) / 1e3,
            static_cast<double>(times[times.size() * 99 / 100]) / 1e3};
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

// --- The Java half -----------------------------------------------------------------------

class JavaChild {
public:
    JavaChild(const std::string& java, const std::string& classpath, const std::string& libpath,
              const std::vector<std::string>& extraOptions) {
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        std::vector<std::string> args = {java};
        args.insert(args.end(), extraOptions.begin(), extraOptions.end());
        args.insert(args.end(), {"-Djava.library.path=" + libpath, "-cp", classpath,
                                 "com.corvid.comm.ReceiveBench"});
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        in_ = ::fdopen(toChild[1], "w");
        out_ = ::fdopen(fromChild[0], "r");
    }
    JavaChild(const JavaChild&) = delete;
    JavaChild& operator=(const JavaChild&) = delete;
    ~JavaChild() {
        send("quit");
        std::fclose(in_);
        std::fclose(out_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    void send(const std::string& line) {
        std::fprintf(in_, "%s\n", line.c_str());
        std::fflush(in_);
    }
    // The next reply line (after the "@"), skipping the native code's own output.
    std::istringstream reply() {
        char line[4096];
        while (std::fgets(line, sizeof line, out_) != nullptr) {
            if (line[0] == '@') return std::istringstream(line + 1);
        }
        throw std::runtime_error("the Java half ended early");
    }

private:
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

std::string expectWord(std::istringstream& in, const char* word) {
    std::string w;
    in >> w;
    if (w != word) throw std::runtime_error(std::string("expected ") + word + ", got " + w);
    return w;
}

Throughput javaThroughput(JavaChild& java, std::size_t bytes) {
    PtyPair pty;
    java.send("throughput " + pty.slavePath() + " " + std::to_string(bytes));
    auto ready = java.reply();
    expectWord(ready, "ready");
    const std::int64_t start = monotonicNanos();
    sendPattern(pty, bytes);
    auto done = java.reply();
    expectWord(done, "done");
    std::int64_t end = 0;
    std::int64_t cpu = 0;
    done >> end >> cpu;
    return {static_cast<double>(end - start) / 1e9, static_cast<double>(cpu) / 1e9};
}

std::pair<double, double> javaRoundTrip(JavaChild& java, std::size_t size, int iterations) {
    PtyPair pty;
    halcyon::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
    std::thread peer(echo, pty.master(), stop.get());
    java.send("rtt " + pty.slavePath() + " " + std::to_string(size) + " " +
              std::to_string(iterations));
    auto r = java.reply();
    expectWord(r, "rtt");
    double median = 0;
    double p99 = 0;
    r >> median >> p99;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(stop.get(), &one, sizeof one);
    peer.join();
    return {median / 1e3, p99 / 1e3};
}

double javaIdle(JavaChild& java, int seconds) {
    PtyPair pty;
    java.send("idle " + pty.slavePath() + " " + std::to_string(seconds));
    auto r = java.reply();
    expectWord(r, "idle");
    double switches = 0;
    r >> switches;
    return switches / seconds;
}

// Wake-ups per second of the loop and of a reader blocked in an untimed read, on an idle port
// whose reads have already taken input.
std::pair<double, double> javaIdleReading(JavaChild& java, int seconds) {
    PtyPair pty;
    java.send("idleread " + pty.slavePath() + " " + std::to_string(seconds));
    auto ready = java.reply();
    expectWord(ready, "ready");
    pty.writeAll("x", 1);
    auto r = java.reply();
    expectWord(r, "idleread");
    double loop = 0;
    double reader = 0;
    r >> loop >> reader;
    return {loop / seconds, reader / seconds};
}

struct CloseTimes {
    double idleMedianMs, idleMaxMs, fullMedianMs, fullMaxMs;
};

CloseTimes javaClose(JavaChild& java, int repetitions) {
    java.send("close " + std::to_string(repetitions));
    auto r = java.reply();
    expectWord(r, "close");
    double v[4] = {};
    r >> v[0] >> v[1] >> v[2] >> v[3];
    return {v[0] / 1e6, v[1] / 1e6, v[2] / 1e6, v[3] / 1e6};
}

// Resident growth of a JVM per parked thread and per open port with its receive loop.
std::pair<double, double> javaResident(const std::string& java, const std::string& classpath,
                                       const std::string& libpath, const std::string& pathsFile,
                                       int count) {
    JavaChild child(java, classpath, libpath,
                    {"-Xms256m", "-Xmx256m", "-XX:+AlwaysPreTouch", "-XX:+UseSerialGC"});
    child.send("memory " + pathsFile);
    auto r = child.reply();
    expectWord(r, "rss");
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

constexpr int kRuns = 5;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::string java = "java";
    std::string classpath;
    std::string libpath;
    std::size_t mib = 64;
    int portCount = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--java") java = value;
        if (key == "--classpath") classpath = value;
        if (key == "--libpath") libpath = value;
        if (key == "--mib") mib = std::stoul(value);
        if (key == "--ports") portCount = std::stoi(value);
    }
    if (classpath.empty() || libpath.empty()) {
        std::fprintf(stderr,
                     "usage: %s --java JAVA --classpath CP --libpath DIR [--mib N] [--ports N]\n",
                     argv[0]);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    const std::size_t bytes = mib << 20;
    const double mibs = static_cast<double>(mib);
    std::printf("receive benchmark: %zu MiB per throughput run, %d runs each, medians\n", mib,
                kRuns);

    std::vector<double> cRate, cCpu, c8Rate, c8Cpu, jRate, jCpu, kRate, kCpu;
    {
        JavaChild child(java, classpath, libpath, {});
        javaThroughput(child, 8 << 20);  // warm the JIT up
        for (int run = 0; run < kRuns; ++run) {
            const Throughput c = cThroughput(bytes, 65536);
            const Throughput j = javaThroughput(child, bytes);
            const Throughput c8 = cThroughput(bytes, 8192);
            const Throughput k = coreThroughput(bytes);
            kRate.push_back(mibs / k.seconds);
            kCpu.push_back(k.cpuSeconds / mibs);
            cRate.push_back(mibs / c.seconds);
            cCpu.push_back(c.cpuSeconds / mibs);
            c8Rate.push_back(mibs / c8.seconds);
            c8Cpu.push_back(c8.cpuSeconds / mibs);
            jRate.push_back(mibs / j.seconds);
            jCpu.push_back(j.cpuSeconds / mibs);
        }
        std::printf("%-34s %12s %12s %8s  %s\n", "figure", "C loop", "library", "ratio", "target");
        const double cr = median(cRate), jr = median(jRate);
        std::printf("%-34s %12.1f %12.1f %8.2f  >= 0.90\n", "throughput device->read (MiB/s)", cr,
                    jr, jr / cr);
        const double cc = median(cCpu), jc = median(jCpu);
        std::printf("%-34s %12.5f %12.5f %8.2f  <= 1.50\n", "CPU per MiB (s)", cc, jc, jc / cc);
        // For reference: the C loop with reads of the library's readBuf size.
        const double c8r = median(c8Rate), c8c = median(c8Cpu);
        std::printf("%-34s %12.1f %12s %8.2f\n", "  C loop, 8 KiB reads (MiB/s)", c8r, "",
                    jr / c8r);
        std::printf("%-34s %12.5f %12s %8.2f\n", "  C loop, 8 KiB reads, CPU/MiB", c8c, "",
                    jc / c8c);
        // The same path without the JVM (C++ threads run the loop and the reads).
        const double kr = median(kRate), kc = median(kCpu);
        std::printf("%-34s %12s %12.1f %8.2f\n", "  library without JVM (MiB/s)", "", kr, kr / cr);
        std::printf("%-34s %12s %12.5f %8.2f\n", "  library without JVM, CPU/MiB", "", kc, kc / cc);

        for (std::size_t size : {std::size_t{1}, std::size_t{64}}) {
            // Alternating blocks, so that a change in the machine's load hits both alike.
            std::vector<double> cMedian, cP99, jMedian, jP99, kMedian;
            for (int run = 0; run < kRuns; ++run) {
                const auto cBlock = cRoundTrip(size, 2000);
                const auto jBlock = javaRoundTrip(child, size, 2000);
                const auto kBlock = coreRoundTrip(size, 2000);
                cMedian.push_back(cBlock.first);
                cP99.push_back(cBlock.second);
                jMedian.push_back(jBlock.first);
                jP99.push_back(jBlock.second);
                kMedian.push_back(kBlock.first);
            }
            const std::pair<double, double> c{median(cMedian), median(cP99)};
            const std::pair<double, double> j{median(jMedian), median(jP99)};
            char name[64];
            std::snprintf(name, sizeof name, "round trip %zu B median (us)", size);
            std::printf("%-34s %12.1f %12.1f %8.2f  <= 1.25\n", name, c.first, j.first,
                        j.first / c.first);
            std::snprintf(name, sizeof name, "round trip %zu B p99 (us)", size);
            std::printf("%-34s %12.1f %12.1f %8.2f\n", name, c.second, j.second,
                        j.second / c.second);
            const double k = median(kMedian);
            std::printf("%-34s %12s %12.1f %8.2f\n", "  library without JVM, median", "", k,
                        k / c.first);
        }

        const auto cIdle = cIdleAndClose(5);
        const double jIdle = javaIdle(child, 5);
        std::printf("%-34s %12.2f %12.2f %8s  <= 1\n", "idle wake-ups per second", cIdle.first,
                    jIdle, "");
        const auto idleReading = javaIdleReading(child, 5);
        std::printf("%-34s %12s %12.2f %8s  <= 1\n", "  with a read blocked: loop", "",
                    idleReading.first, "");
        std::printf("%-34s %12s %12.2f %8s  <= 1\n", "  with a read blocked: reader", "",
                    idleReading.second, "");
        const CloseTimes close = javaClose(child, 21);
        std::printf("%-34s %12.3f %12.3f %8s  < 10\n", "close -> loop exit, idle (ms)",
                    cIdle.second, close.idleMedianMs, "");
        std::printf("%-34s %12s %12.3f %8s\n", "  worst of 21", "", close.idleMaxMs, "");
        std::printf("%-34s %12s %12.3f %8s  < 10\n", "close -> loop exit, ring full (ms)", "",
                    close.fullMedianMs, "");
        std::printf("%-34s %12s %12.3f %8s\n", "  worst of 21", "", close.fullMaxMs, "");
    }

    // Memory: portCount ports with their loops against portCount parked Java threads.
    std::vector<std::unique_ptr<PtyPair>> ptys;
    const std::string pathsFile = "/tmp/halcyon-receive-bench-" + std::to_string(::getpid());
    {
        std::ofstream paths(pathsFile);
        for (int i = 0; i < portCount; ++i) {
            ptys.push_back(std::make_unique<PtyPair>());
            paths << ptys.back()->slavePath() << "\n";
        }
    }
    const auto [perThread, perPort] = javaResident(java, classpath, libpath, pathsFile, portCount);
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
