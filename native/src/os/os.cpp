// SPDX-License-Identifier: Apache-2.0
#include "os/os.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdint>

namespace halcyon::os {
namespace {

OpenResult openWithFlags(const std::string& path, int flags) {
    OpenResult result;
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        result.error = errno;
    } else {
        result.fd.reset(fd);
    }
    return result;
}

}  // namespace

OpenResult openSerialDevice(const std::string& path) {
    return openWithFlags(path, O_RDWR | O_NONBLOCK | O_EXCL | O_NOCTTY);
}

OpenResult openParallelDevice(const std::string& path) {
    return openWithFlags(path, O_RDWR | O_EXCL | O_NOCTTY);
}

bool lockDeviceExclusive(int fd) {
    struct flock range = {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
        return false;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Wakeup::signal() const {
    const std::uint64_t one = 1;
    // A full counter already means "wake up", so a failed write loses nothing.
    [[maybe_unused]] auto written = ::write(fd_.get(), &one, sizeof one);
}

void Wakeup::drain() const {
    std::uint64_t value;
    [[maybe_unused]] auto got = ::read(fd_.get(), &value, sizeof value);
}

}  // namespace halcyon::os
