// SPDX-License-Identifier: Apache-2.0
#include "foreign_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace halcyon::testing {

ForeignLock::ForeignLock(const std::string& path, Kind kind) {
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(release, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        throw std::runtime_error("pipe");
    }
    // The lock needs a process of its own, because lockf locks never conflict within one process.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(ready[0]);
        ::close(release[1]);  // so that the parent's close ends the read below
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        // If the open failed, fd is -1, the lock call fails too and the child answers 'n'.
        const bool locked = kind == Kind::Flock ? ::flock(fd, LOCK_EX | LOCK_NB) == 0
                                                : ::lockf(fd, F_TLOCK, 1) == 0;
        char byte = locked ? 'y' : 'n';
        [[maybe_unused]] auto w = ::write(ready[1], &byte, 1);
        [[maybe_unused]] auto r = ::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_.reset(release[1]);
    char answer = 0;
    // Blocks until the child answers. If the fork failed or the child died first, no write end is
    // left open, so the read returns 0 and held_ is false.
    held_ = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
    ::close(ready[0]);
}

ForeignLock::~ForeignLock() {
    // Must come before waitpid, which would otherwise wait for a child still blocked in its read.
    release_.reset();  // the child's read ends
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

}  // namespace halcyon::testing
