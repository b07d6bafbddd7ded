// SPDX-License-Identifier: Apache-2.0
#include "pty/pty.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include "os/os.h"

namespace halcyon::pty {

UniqueFd openMaster() {
    return os::openPtyMaster();
}

std::string slaveName(int masterFd) {
    return os::ptySlaveName(masterFd);
}

namespace {

// One direction of the cable: bytes read from `from` wait in `pending` until `to` takes them.
struct Direction {
    int from;
    int to;
    std::vector<std::uint8_t> pending;
    std::size_t sent = 0;
};

bool hasPending(const Direction& d) {
    return d.sent < d.pending.size();
}

}  // namespace

int relay(int masterA, int masterB, int stopFd) {
    // Non-blocking copies on both masters, so one stalled direction never blocks the other.
    for (int fd : {masterA, masterB}) {
        const int flags = os::fcntl(fd, F_GETFL);
        if (flags < 0 || os::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -errno;
    }
    std::array<Direction, 2> dirs{Direction{masterA, masterB, {}}, Direction{masterB, masterA, {}}};
    std::array<std::uint8_t, 65536> buf;
    for (;;) {
        pollfd fds[5];
        nfds_t n = 0;
        fds[n++] = {stopFd, POLLIN, 0};
        int index[4];
        for (int i = 0; i < 2; ++i) {
            Direction& d = dirs[static_cast<std::size_t>(i)];
            if (hasPending(d)) {
                index[n - 1] = i + 2;
                fds[n++] = {d.to, POLLOUT, 0};
            } else {
                index[n - 1] = i;
                fds[n++] = {d.from, POLLIN, 0};
            }
        }
        const int rc = os::poll(fds, n, 50);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (fds[0].revents & POLLIN) return 0;
        bool idleHangup = true;
        for (nfds_t k = 1; k < n; ++k) {
            const int which = index[k - 1];
            Direction& d = dirs[static_cast<std::size_t>(which % 2)];
            if (fds[k].revents == 0) continue;
            if (which < 2 && (fds[k].revents & POLLIN)) {
                const ssize_t got = os::read(d.from, buf.data(), buf.size());
                if (got > 0) {
                    d.pending.assign(buf.data(), buf.data() + got);
                    d.sent = 0;
                    idleHangup = false;
                }
            } else if (which >= 2 && (fds[k].revents & POLLOUT)) {
                const ssize_t put =
                    os::write(d.to, d.pending.data() + d.sent, d.pending.size() - d.sent);
                if (put > 0) {
                    d.sent += static_cast<std::size_t>(put);
                    idleHangup = false;
                } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
                    // Nobody at that end of the cable (slave closed): the bytes go nowhere.
                    d.pending.clear();
                    d.sent = 0;
                }
            }
        }
        // A master whose slave is closed reports hang-up at once; wait a little instead of
        // spinning until a port opens the slave again.
        if (idleHangup && rc > 0) os::poll(fds, 1, 5);
    }
}

int writeSome(int fd, const std::uint8_t* data, std::size_t size) {
    for (;;) {
        const ssize_t n = os::write(fd, data, size);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return -errno;
        pollfd room{fd, POLLOUT, 0};
        os::poll(&room, 1, 100);
    }
}

int readSome(int fd, std::uint8_t* buf, std::size_t size, int timeoutMs) {
    pollfd input{fd, POLLIN, 0};
    // A signal ends the poll early: it is resumed for the time left, not started again.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    int rc;
    for (int wait = timeoutMs;;) {
        rc = os::poll(&input, 1, wait);
        if (rc >= 0 || errno != EINTR) break;
        if (timeoutMs > 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            wait = static_cast<int>(std::max<long long>(left.count(), 0));
        }
    }
    if (rc < 0) return -errno;
    if (rc == 0) return 0;
    ssize_t n;
    do {
        n = os::read(fd, buf, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EIO ? -1 : (errno == EAGAIN ? 0 : -errno);
    if (n == 0) return -1;
    return static_cast<int>(n);
}

int openStopper() {
    os::Wakeup stopper;
    if (!stopper.valid()) return -errno;
    return stopper.release();
}

void signalStopper(int fd) {
    os::signalWakeup(fd);
}

void closeDescriptor(int fd) {
    if (fd >= 0) os::close(fd);
}

}  // namespace halcyon::pty
