// SPDX-License-Identifier: Apache-2.0
// The operating-system layer. Every system call the library makes goes through a function in
// this folder (this header, termios2_linux.h, sync.h), so that each area's logic reads like its
// description, the Linux details sit here, and another host needs only this folder replaced.
// Functions return the system's own results (-1 with errno set, null, false) and never throw.
//
// The seam. Each wrapper names the kind of call it makes (os::Call) and, before making it, runs
// the one check in passThroughSeam(): with no hook installed, the normal case, that is a relaxed
// atomic load and a branch, so the hot paths (the receive loop's read and poll) cost what the
// bare system call costs. A hook installed with setCallHook() sees every call's kind first and
// may sleep (to delay the call) and then either return 0, and the call is made as usual, or
// return an errno value, and the wrapper fails the call with it exactly as the system would,
// without making it. A hook runs on the calling thread, possibly with a port's lock held: it
// must not call into the library. Fault-injection tests put their switch here and nowhere else.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>

#include "os/unique_fd.h"

namespace halcyon::os {

// The kinds of system call, as the seam tells them apart.
enum class Call {
    Open,      // open
    Close,     // close, and dup3 onto a descriptor (which closes what it named)
    Read,      // read
    Write,     // write
    Poll,      // poll
    Ioctl,     // ioctl: modem lines, queued input, printer status and timeout
    Termios,   // line settings: termios2 read and apply, tcgetattr/tcsetattr
    Drain,     // tcdrain
    Break,     // tcsendbreak
    Fcntl,     // fcntl: descriptor flags, record locks
    Flock,     // flock
    Eventfd,   // eventfd
    OpenDir,   // opendir
    ReadDir,   // readdir
    Readlink,  // readlink
    Stat,      // stat, lstat
    Pty,       // posix_openpt, grantpt, unlockpt, ptsname_r
    Termios2,  // the termios2 requests (speed as a number); each is also a Termios call
};
inline constexpr int kCallKinds = static_cast<int>(Call::Termios2) + 1;

// Sees a call before it is made: 0 lets it go ahead, an errno value fails it with that error.
using CallHook = int (*)(Call kind) noexcept;

// Installs the hook (null removes it) and returns the previous one. Calls already past the
// check are not affected.
CallHook setCallHook(CallHook hook) noexcept;

namespace detail {
inline std::atomic<CallHook> callHook{nullptr};
}  // namespace detail

// The single check of the seam: makes the system call `sys` unless a hook fails it, in which
// case errno is set to the hook's error and `failure` is returned.
template <typename R, typename Sys>
inline R passThroughSeam(Call kind, R failure, Sys&& sys) noexcept {
    const CallHook hook = detail::callHook.load(std::memory_order_relaxed);
    if (hook != nullptr) [[unlikely]] {
        if (const int error = hook(kind); error != 0) {
            errno = error;
            return failure;
        }
    }
    return sys();
}

// The plain calls, one per kind; results as the system call's.
inline int open(const char* path, int flags) noexcept {
    return passThroughSeam(Call::Open, -1, [&] { return ::open(path, flags); });
}
int close(int fd) noexcept;
inline ssize_t read(int fd, void* buf, std::size_t n) noexcept {
    return passThroughSeam(Call::Read, ssize_t{-1}, [&] { return ::read(fd, buf, n); });
}
inline ssize_t write(int fd, const void* buf, std::size_t n) noexcept {
    return passThroughSeam(Call::Write, ssize_t{-1}, [&] { return ::write(fd, buf, n); });
}
inline int poll(pollfd* fds, nfds_t count, int timeoutMs) noexcept {
    return passThroughSeam(Call::Poll, -1, [&] { return ::poll(fds, count, timeoutMs); });
}
template <typename Arg>
inline int ioctl(int fd, unsigned long request, Arg* arg) noexcept {
    return passThroughSeam(Call::Ioctl, -1, [&] { return ::ioctl(fd, request, arg); });
}
template <typename Arg>
inline int fcntl(int fd, int command, Arg arg) noexcept {
    return passThroughSeam(Call::Fcntl, -1, [&] { return ::fcntl(fd, command, arg); });
}
inline int fcntl(int fd, int command) noexcept {
    return passThroughSeam(Call::Fcntl, -1, [&] { return ::fcntl(fd, command); });
}
inline ssize_t readlink(const char* path, char* target, std::size_t size) noexcept {
    return passThroughSeam(Call::Readlink, ssize_t{-1},
                           [&] { return ::readlink(path, target, size); });
}
inline bool statPath(const std::string& path, struct stat& out) noexcept {
    return passThroughSeam(Call::Stat, false, [&] { return ::stat(path.c_str(), &out) == 0; });
}
inline bool fstatFd(int fd, struct stat& out) noexcept {
    return passThroughSeam(Call::Stat, false, [&] { return ::fstat(fd, &out) == 0; });
}
inline bool lstatPath(const std::string& path, struct stat& out) noexcept {
    return passThroughSeam(Call::Stat, false, [&] { return ::lstat(path.c_str(), &out) == 0; });
}
// Terminal output: waits until queued output was sent; sends a break. 0 or -1 with errno.
int tcdrain(int fd) noexcept;
int tcsendbreak(int fd) noexcept;

// Result of opening a device: a descriptor, or the errno of the failed open.
struct OpenResult {
    UniqueFd fd;
    int error = 0;
};

// Serial devices: read-write, non-blocking for the descriptor's whole life, exclusive, and never
// the controlling terminal (a hang-up must not send SIGHUP to the JVM).
OpenResult openSerialDevice(const std::string& path);

// Parallel devices: read-write, blocking, exclusive, never the controlling terminal.
OpenResult openParallelDevice(const std::string& path);

// Takes the non-waiting exclusive locks that say "this port is in use": an open-file-description
// lock on byte 0 (refuses other processes' fcntl/lockf locks and a second open in this process)
// and flock (refuses other serial tools that use it). False when either is refused or fails.
bool lockDeviceExclusive(int fd);

// Gives up the locks lockDeviceExclusive took on `fd`'s open file description; 0 or the errno
// of the first that failed.
int unlockDevice(int fd);

// Puts a stand-in that answers as a hung-up terminal does (reads end, writes and requests fail
// with EIO, poll reports a hang-up) in place of what `fd` names, in one step: a thread still in
// a call on `fd` finishes on the old file, and the number never names another file meanwhile.
// The old file is closed once the last such call returns. Where no pseudo-terminal can be had,
// the stand-in is a path-only descriptor (every call on it fails with EBADF). 0 or errno.
int replaceWithHungUpStandIn(int fd);

// The contents of a file, read to its end or to `limit` bytes, whichever comes first; a read
// error ends the contents like the end of the file. nullopt when it cannot be opened.
std::optional<std::string> readFile(const std::string& path, std::size_t limit);

// The whole target text of a symbolic link; nullopt when it cannot be read.
std::optional<std::string> readLinkText(const std::string& path);

// The absolute path with every link resolved (realpath); nullopt when a part is missing.
std::optional<std::string> realPath(const std::string& path);

// A directory being listed, entry by entry in directory order.
class Directory {
public:
    // Opens the directory; an invalid listing (no entries) when it cannot be opened.
    explicit Directory(const std::string& path);
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    ~Directory();
    bool valid() const { return dir_ != nullptr; }
    // The next entry's name; nullopt at the end or on a read error.
    std::optional<std::string> next();

private:
    DIR* dir_;
};

// An eventfd used to wake a thread blocked in poll.
class Wakeup {
public:
    Wakeup();
    bool valid() const { return fd_.valid(); }
    // The errno of the failed creation, or 0.
    int error() const { return error_; }
    int fd() const { return fd_.get(); }
    void signal() const;
    void drain() const;
    // Hands the descriptor to the caller, who signals it with signalWakeup and closes it.
    [[nodiscard]] int release() { return fd_.release(); }

private:
    UniqueFd fd_;
    int error_ = 0;
};

// Signals an eventfd wake-up by its descriptor.
void signalWakeup(int fd);

// Pseudo-terminals: a new master in raw mode (invalid on failure, errno set), and the path of a
// master's slave (empty on failure).
UniqueFd openPtyMaster();
std::string ptySlaveName(int masterFd);

}  // namespace halcyon::os
