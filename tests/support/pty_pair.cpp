// SPDX-License-Identifier: Apache-2.0
#include "pty_pair.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace halcyon::testing {

PtyPair::PtyPair() {
    master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_) throw std::runtime_error("posix_openpt failed");
    if (::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
        throw std::runtime_error("grantpt/unlockpt failed");
    }
    char name[128];
    if (::ptsname_r(master_.get(), name, sizeof name) != 0) {
        throw std::runtime_error("ptsname_r failed");
    }
    slavePath_ = name;
    termios tio{};
    // If the settings cannot be read, the pair silently keeps its default mode.
    if (::tcgetattr(master_.get(), &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(master_.get(), TCSANOW, &tio);
    }
}

void PtyPair::writeAll(const void* data, std::size_t size) const {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(master_.get(), p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                // A full pty buffer is waited on for up to 100 ms, then the write is retried
                // whatever poll returned, so a peer that never reads keeps this loop going.
                pollfd pfd{master_.get(), POLLOUT, 0};
                ::poll(&pfd, 1, 100);
                continue;
            }
            throw std::runtime_error("write to pty master failed");
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The timeout applies to each wait, so arriving data restarts it. On a timeout, hang-up or error
// the result is merely shorter than size; nothing is thrown, so callers must check the length.
std::string PtyPair::readExactly(std::size_t size, int timeoutMs) const {
    std::string out;
    char buf[65536];
    while (out.size() < size) {
        pollfd pfd{master_.get(), POLLIN, 0};
        const int rc = ::poll(&pfd, 1, timeoutMs);
        if (rc == 0) break;
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Never asks for more than is still missing, so later bytes stay in the pty for the next
        // call. For 70000 bytes, a full first read of 65536 leaves 4464 to ask for.
        const std::size_t want = std::min(sizeof buf, size - out.size());
        const ssize_t n = ::read(master_.get(), buf, want);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

int countOpenFds() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = ::readdir(dir)) {
        // Skips "." and "..", which are not descriptors.
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    // With 0, 1 and 2 open, opendir adds a fourth entry, and 4 - 1 gives 3. A result of -1 means
    // the directory could not be opened.
    return count - 1;  // the directory's own descriptor
}

}  // namespace halcyon::testing
