// SPDX-License-Identifier: Apache-2.0
#include "pty/pty.h"

#include <array>
#include <cerrno>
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

}  // namespace halcyon::pty
