// SPDX-License-Identifier: Apache-2.0
// The plain C client of the remote-port benchmark (scripts/bench-remote.sh): a blocking TCP
// socket to the server's telnet port, read into 64 KiB and decoded as a minimal telnet reader
// must (IAC IAC is the byte FF; option negotiation and subnegotiations are skipped, never
// answered). 1-byte round trips, then COUNT bytes in, printed as the other clients print them.
//   remote_bench HOST PORT COUNT TRIPS LABEL
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"

using halcyon::bench::monotonicNanos;

namespace {

constexpr std::uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, DONT = 254;

// Takes the telnet commands out of a received block in place; `state` carries a command split
// between reads (0 data, 1 after IAC, 2 after IAC WILL..DONT, 3 in a subnegotiation, 4 after
// IAC in one). Returns the data bytes left.
std::size_t untelnet(std::uint8_t* b, std::size_t n, int& state) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t c = b[i];
        switch (state) {
            case 0:
                if (c == IAC) {
                    state = 1;
                } else {
                    b[out++] = c;
                }
                break;
            case 1:
                if (c == IAC) {
                    b[out++] = c;
                    state = 0;
                } else if (c == SB) {
                    state = 3;
                } else if (c >= WILL && c <= DONT) {
                    state = 2;
                } else {
                    state = 0;
                }
                break;
            case 2:
                state = 0;
                break;
            case 3:
                if (c == IAC) state = 4;
                break;
            default:
                state = c == SE ? 0 : 3;
                break;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s HOST PORT COUNT TRIPS LABEL\n", argv[0]);
        return 2;
    }
    const std::int64_t count = std::stoll(argv[3]);
    const int trips = std::stoi(argv[4]);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(argv[2])));
    ::inet_pton(AF_INET, argv[1], &addr.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        return 1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<std::uint8_t> buf(65536);
    int state = 0;
    // Reads until `want` data bytes came; false when the server closed.
    const auto take = [&](std::int64_t want) {
        std::int64_t got = 0;
        while (got < want) {
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n <= 0) return false;
            got +=
                static_cast<std::int64_t>(untelnet(buf.data(), static_cast<std::size_t>(n), state));
        }
        return true;
    };
    std::vector<std::int64_t> times;
    for (int i = 0; i < trips; ++i) {
        const std::int64_t t0 = monotonicNanos();
        if (::write(fd, "x", 1) != 1 || !take(1)) {
            std::fprintf(stderr, "round trip failed\n");
            return 1;
        }
        times.push_back(monotonicNanos() - t0);
    }
    std::sort(times.begin(), times.end());
    const std::int64_t t0 = monotonicNanos();
    if (::write(fd, "S", 1) != 1 || !take(count)) {
        std::fprintf(stderr, "stalled\n");
        return 1;
    }
    const double seconds = static_cast<double>(monotonicNanos() - t0) / 1e9;
    std::printf("C         %-40s %8.1f MiB/s  round trip %7.1f us\n", argv[5],
                static_cast<double>(count) / seconds / (1 << 20),
                static_cast<double>(times[times.size() / 2]) / 1e3);
    ::close(fd);
    return 0;
}
