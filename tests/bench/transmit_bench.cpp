// SPDX-License-Identifier: Apache-2.0
// Transmit throughput over a pty: the port's write-all (poll between partial writes, close
// event watched) against a minimal C poll/write loop on the same kind of pty, in one run.
//   build/tests/transmit_bench [MiB]
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "pty_pair.h"
#include "serial/serial_port.h"
#include "serial/transmit.h"

using namespace halcyon;
using halcyon::testing::PtyPair;

namespace {

// Drains the master as fast as it can until `size` bytes came.
void drain(int fd, std::size_t size) {
    std::vector<char> buf(1 << 16);
    std::size_t got = 0;
    while (got < size) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 5000) <= 0) break;
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) got += static_cast<std::size_t>(n);
    }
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

template <typename Write>
double mibPerSecond(std::size_t size, Write write) {
    PtyPair pty;
    const int handle = openSerialPort(pty.slavePath());
    if (handle <= 0) {
        std::fprintf(stderr, "cannot open %s\n", pty.slavePath().c_str());
        std::exit(1);
    }
    PortRef port = allports().find(handle);
    std::vector<std::uint8_t> data(size, 0x5a);
    std::thread reader([&] { drain(pty.master(), size); });
    const auto start = std::chrono::steady_clock::now();
    write(*port, data.data(), size);
    reader.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    port.reset();
    closeSerialPort(handle);
    return static_cast<double>(size) / (1 << 20) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    const std::size_t size = mib << 20;
    const double plain = mibPerSecond(size, [](PortInfo& p, const std::uint8_t* d, std::size_t n) {
        plainLoop(p.fd.get(), d, n);
    });
    const double port = mibPerSecond(size, [](PortInfo& p, const std::uint8_t* d, std::size_t n) {
        transmit::writeAll(p.fd.get(), d, n, p.closeWakeup.fd());
    });
    std::printf("transmit %zu MiB over a pty: C loop %.1f MiB/s, writeAll %.1f MiB/s (%.2fx)\n",
                mib, plain, port, port / plain);
    return 0;
}
