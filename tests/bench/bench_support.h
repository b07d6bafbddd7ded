// SPDX-License-Identifier: Apache-2.0
// Shared parts of the receive and transmit benchmarks: clocks, the line modes a pty is set to,
// and the peer processes (the Java half, the pyserial reader) that answer on lines starting
// with "@".
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "os/termios2_linux.h"
#include "serial/line_control.h"

namespace halcyon::bench {

inline std::int64_t monotonicNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

inline std::int64_t threadCpuNanos() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// How a benchmark's own C loop sets its pty: as the library's settings call sets it with error
// marks (parity marking) or for fast receive (raw), or not at all (the pty as it came).
enum class LineMode { Unset, Marks, Fast };

inline const char* modeWord(LineMode mode) {
    return mode == LineMode::Marks ? "marks" : mode == LineMode::Fast ? "fast" : "unset";
}

// Sets the line as the library's settings call would (planLine, 8N1, no flow control).
inline void setLine(int fd, LineMode mode, int baud = 9600) {
    if (mode == LineMode::Unset) return;
    os::LineTermios t;
    linectl::LineSettings s;
    s.baud = baud;
    s.errorMarks = mode == LineMode::Marks;
    if (!os::readLineTermios(fd, t) || !os::applyLineTermiosFlush(fd, linectl::planLine(t, s))) {
        throw std::runtime_error("cannot set the line");
    }
}

// Takes the marks out of a parity-marked block in place, as a minimal marking reader must:
// ff ff is the byte ff, ff 00 x a break or a bad byte (dropped). `state` carries a mark split
// between reads (0 none, 1 after ff, 2 after ff 00). Returns the data bytes left.
inline std::size_t unmark(std::uint8_t* b, std::size_t n, int& state) {
    std::size_t out = 0;
    std::size_t i = 0;
    while (i < n) {
        if (state == 0) {
            const auto* hit = static_cast<const std::uint8_t*>(std::memchr(b + i, 0xFF, n - i));
            const std::size_t len =
                hit != nullptr ? static_cast<std::size_t>(hit - (b + i)) : n - i;
            if (out != i) std::memmove(b + out, b + i, len);
            out += len;
            i += len;
            if (hit != nullptr) {
                state = 1;
                ++i;
            }
        } else if (state == 1) {
            if (b[i] == 0xFF) {
                b[out++] = 0xFF;
                state = 0;
            } else {
                state = 2;
            }
            ++i;
        } else {
            state = 0;
            ++i;
        }
    }
    return out;
}

// One round trip of a minimal C loop against an echoing far end: writes `out`, then polls and
// reads until as many data bytes are back (the marks taken out on a marking line). The time it
// took in nanoseconds, or -1 when nothing came for `timeoutMs`.
inline std::int64_t cRoundTripOnce(int fd, const std::vector<std::uint8_t>& out,
                                   std::vector<std::uint8_t>& in, LineMode mode,
                                   int timeoutMs = -1) {
    const std::int64_t t0 = monotonicNanos();
    std::size_t sent = 0;
    while (sent < out.size()) {
        const ssize_t w = ::write(fd, out.data() + sent, out.size() - sent);
        if (w > 0) sent += static_cast<std::size_t>(w);
    }
    std::size_t got = 0;
    int state = 0;
    pollfd pfd{fd, POLLIN, 0};
    while (got < out.size()) {
        if (::poll(&pfd, 1, timeoutMs) == 0) return -1;
        const ssize_t n = ::read(fd, in.data(), in.size());
        if (n <= 0) continue;
        got += mode == LineMode::Marks ? unmark(in.data(), static_cast<std::size_t>(n), state)
                                       : static_cast<std::size_t>(n);
    }
    return monotonicNanos() - t0;
}

// A peer process on pipes: commands go to its standard input, replies come on its standard
// output on lines starting with "@" (other lines are skipped).
class Peer {
public:
    explicit Peer(std::vector<std::string> args) {
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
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
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() {
        send("quit");
        std::fclose(in_);
        // Reads to the end, so that the peer's last reply never meets a closed pipe.
        char line[4096];
        while (std::fgets(line, sizeof line, out_) != nullptr) {
        }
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
        throw std::runtime_error("the peer ended early");
    }
    // The next reply, which must start with `word`.
    std::istringstream expect(const char* word) {
        auto r = reply();
        std::string w;
        r >> w;
        if (w != word) throw std::runtime_error(std::string("expected ") + word + ", got " + w);
        return r;
    }

private:
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

// Where the Java half and the pyserial peer are.
struct PeerPaths {
    std::string java = "java";
    std::string classpath;
    std::string libpath;
    std::string python = "/usr/bin/python3";
    std::string pyserialPeer;  // empty: no pyserial figures
};

// Reads the "--key value" pairs of the command line: the peers' paths into `paths`, every
// other pair through `other(key, value)`. False, with the usage printed, when the Java half's
// class path or library path is missing.
template <typename Other>
bool parseArgs(int argc, char** argv, PeerPaths& paths, const char* moreUsage, Other other) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--java") paths.java = value;
        if (key == "--classpath") paths.classpath = value;
        if (key == "--libpath") paths.libpath = value;
        if (key == "--pyserial") paths.pyserialPeer = value;
        other(key, value);
    }
    if (!paths.classpath.empty() && !paths.libpath.empty()) return true;
    std::fprintf(stderr,
                 "usage: %s --java JAVA --classpath CP --libpath DIR [--pyserial PEER.py]%s\n",
                 argv[0], moreUsage);
    return false;
}

inline std::vector<std::string> javaArgs(const PeerPaths& p,
                                         const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {p.java};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-Djava.library.path=" + p.libpath, "-cp", p.classpath,
                             "com.corvid.comm.ReceiveBench"});
    return args;
}

// True when Debian's pyserial can be imported by `python`.
inline bool pyserialAvailable(const PeerPaths& p) {
    if (p.pyserialPeer.empty()) return false;
    const std::string probe = p.python + " -c 'import serial' 2>/dev/null";
    return std::system(probe.c_str()) == 0;
}

}  // namespace halcyon::bench
