// SPDX-License-Identifier: Apache-2.0
#include "os/os.h"

#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <termios.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace halcyon::os {

CallHook setCallHook(CallHook hook) noexcept {
    // The swap is one atomic step, so the returned hook is the very one this call replaced.
    // Relaxed order matches the load in passThroughSeam and orders no other memory: data a hook
    // reads must be published by other means.
    return detail::callHook.exchange(hook, std::memory_order_relaxed);
}

int close(int fd) noexcept {
    // Made once, with no loop on EINTR: Linux frees the number even when close reports an
    // interruption, and a second close could hit a descriptor another thread has just been given.
    // When a hook fails the call, nothing was closed.
    return passThroughSeam(Call::Close, -1, [&] { return ::close(fd); });
}

int tcdrain(int fd) noexcept {
    return passThroughSeam(Call::Drain, -1, [&] { return ::tcdrain(fd); });
}

int tcsendbreak(int fd) noexcept {
    // A duration of 0 asks for the standard break of between a quarter and half a second.
    return passThroughSeam(Call::Break, -1, [&] { return ::tcsendbreak(fd, 0); });
}

namespace {

OpenResult openWithFlags(const std::string& path, int flags) {
    OpenResult result;
    int fd;
    do {
        // Close-on-exec is set by the open itself, so a process forked by another thread cannot
        // inherit the device in between. An open interrupted by a signal is repeated.
        fd = os::open(path.c_str(), flags | O_CLOEXEC);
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
    // O_NONBLOCK also keeps the open from waiting for carrier on a line that honours it.
    return openWithFlags(path, O_RDWR | O_NONBLOCK | O_EXCL | O_NOCTTY);
}

OpenResult openParallelDevice(const std::string& path) {
    return openWithFlags(path, O_RDWR | O_EXCL | O_NOCTTY);
}

namespace {

// Sets (F_WRLCK) or gives up (F_UNLCK) the open-file-description lock on byte 0 and then the
// matching flock; 0 or the errno of the first that failed (the flock is not tried when the
// lock on byte 0 was refused).
int lockByteZeroAndFlock(int fd, short type) {
    // The zeroed struct matters: open-file-description locks require l_pid to be 0 and fail with
    // EINVAL otherwise.
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    const bool locking = type != F_UNLCK;
    const int rangeError = os::fcntl(fd, F_OFD_SETLK, &range) == 0 ? 0 : errno;
    // Only locking stops here. Unlocking goes on to the flock, so that one failed release does not
    // leave the other lock held; the first error is still the one returned below.
    if (rangeError != 0 && locking) return rangeError;
    const int operation = locking ? LOCK_EX | LOCK_NB : LOCK_UN;
    int rc;
    do {
        // With LOCK_NB a lock held elsewhere fails at once with EWOULDBLOCK, which ends the loop;
        // only an interruption repeats it.
        rc = passThroughSeam(Call::Flock, -1, [&] { return ::flock(fd, operation); });
    } while (rc != 0 && errno == EINTR);
    if (rangeError != 0) return rangeError;
    return rc == 0 ? 0 : errno;
}

}  // namespace

bool lockDeviceExclusive(int fd) {
    return lockByteZeroAndFlock(fd, F_WRLCK) == 0;
}

int unlockDevice(int fd) {
    return lockByteZeroAndFlock(fd, F_UNLCK);
}

int replaceWithHungUpStandIn(int fd) {
    UniqueFd standIn;
    {
        // A pseudo-terminal slave whose master is closed is hung up for good.
        const UniqueFd master = openPtyMaster();
        if (master) {
            const std::string slave = ptySlaveName(master.get());
            if (!slave.empty()) {
                standIn.reset(os::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
            }
        }
    }
    if (!standIn) standIn.reset(os::open("/", O_PATH | O_CLOEXEC));
    if (!standIn) return errno;
    int rc;
    do {
        // dup3 closes the old file and takes over the number atomically, where close followed by
        // dup would leave a gap for another open to claim it. EBUSY is Linux's answer when it
        // races with an open that is still being given the same number, so it is tried again. The
        // new descriptor needs its own O_CLOEXEC, as a duplicate does not inherit the flag.
        rc = passThroughSeam(Call::Close, -1, [&] { return ::dup3(standIn.get(), fd, O_CLOEXEC); });
    } while (rc < 0 && (errno == EINTR || errno == EBUSY));
    return rc < 0 ? errno : 0;
}

std::optional<std::string> readFile(const std::string& path, std::size_t limit) {
    int fd;
    do {
        fd = os::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    const UniqueFd file(fd);
    std::string contents;
    char chunk[4096];
    while (contents.size() < limit) {
        // The last request is cut to what the limit leaves: with a limit of 5000, a full first
        // read of 4096 is followed by one for at most 904. Short reads are simply appended.
        const std::size_t want = std::min(sizeof chunk, limit - contents.size());
        const ssize_t n = os::read(file.get(), chunk, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        contents.append(chunk, static_cast<std::size_t>(n));
    }
    return contents;
}

std::optional<std::string> readLinkText(const std::string& path) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = os::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        // readlink cuts a long target silently and adds no terminator, so only a result shorter
        // than the buffer proves the text is whole. A target of 300 bytes fills the first 256, is
        // read again into 512 and is then trimmed to 300.
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        if (target.size() >= (1u << 20)) return std::nullopt;  // no real link is this long
        target.resize(target.size() * 2);
    }
}

std::optional<std::string> realPath(const std::string& path) {
    struct FreeResolved {
        void operator()(char* p) const { std::free(p); }
    };
    // Given a null buffer, realpath allocates the result with malloc, so it must be released with
    // free, not delete. The hook is asked once for the whole resolution.
    std::unique_ptr<char, FreeResolved> resolved(
        passThroughSeam(Call::Readlink, static_cast<char*>(nullptr),
                        [&] { return ::realpath(path.c_str(), nullptr); }));
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

Directory::Directory(const std::string& path)
    : dir_(passThroughSeam(Call::OpenDir, static_cast<DIR*>(nullptr),
                           [&] { return ::opendir(path.c_str()); })) {}

Directory::~Directory() {
    if (dir_ != nullptr) ::closedir(dir_);
}

std::optional<std::string> Directory::next() {
    if (dir_ == nullptr) return std::nullopt;
    const dirent* entry = passThroughSeam(Call::ReadDir, static_cast<const dirent*>(nullptr),
                                          [&] { return ::readdir(dir_); });
    if (entry == nullptr) return std::nullopt;
    // Copied because the next readdir may overwrite the entry. The names "." and ".." are returned
    // like the others, and callers have to skip them.
    return std::string(entry->d_name);
}

// error_ is declared after fd_, so it is initialised second and sees the errno of the eventfd
// call. Swapping the two members would break that.
Wakeup::Wakeup()
    : fd_(passThroughSeam(Call::Eventfd, -1,
                          [] { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); })),
      error_(fd_.valid() ? 0 : errno) {}

void Wakeup::signal() const {
    signalWakeup(fd_.get());
}

void signalWakeup(int fd) {
    const std::uint64_t one = 1;
    // A lost wake-up would leave its waiter (the receive loop's idle poll) waiting for ever:
    // a failed write is tried again, unless the counter is readable already (a full counter
    // refuses the write and already means "wake up").
    for (int attempt = 0; attempt < 3; ++attempt) {
        // An eventfd takes exactly eight bytes and adds them to its counter, so several signals
        // before a drain merge into one wake-up. The poll has a zero timeout, so a signalling
        // thread does not wait here.
        if (os::write(fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return;
        pollfd readable{fd, POLLIN, 0};
        if (os::poll(&readable, 1, 0) > 0 && (readable.revents & POLLIN) != 0) return;
    }
}

void Wakeup::drain() const {
    std::uint64_t value;
    // One read takes the whole count and resets it to zero. Without a pending signal the
    // non-blocking descriptor fails with EAGAIN instead of waiting, so the result can be ignored.
    [[maybe_unused]] auto got = os::read(fd_.get(), &value, sizeof value);
}

UniqueFd openPtyMaster() {
    UniqueFd master(passThroughSeam(Call::Pty, -1,
                                    [] { return ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC); }));
    if (!master) return master;
    // A slave cannot be opened until its master is unlocked. Both steps pass as one call, so a
    // hook fails them together.
    const bool unlocked = passThroughSeam(Call::Pty, false, [&] {
        return ::grantpt(master.get()) == 0 && ::unlockpt(master.get()) == 0;
    });
    if (!unlocked) return UniqueFd();
    termios tio{};
    // Raw mode turns off echo, line editing and newline conversion, so bytes cross the pair
    // unchanged. On Linux, settings applied through the master govern the slave's side.
    if (passThroughSeam(Call::Termios, -1, [&] { return ::tcgetattr(master.get(), &tio); }) == 0) {
        ::cfmakeraw(&tio);
        passThroughSeam(Call::Termios, -1,
                        [&] { return ::tcsetattr(master.get(), TCSANOW, &tio); });
    }
    return master;
}

std::string ptySlaveName(int masterFd) {
    char name[128];
    // ptsname_r fills the caller's buffer, so threads do not share a static one as with ptsname. A
    // name that does not fit is an error and gives the empty string.
    const int rc =
        passThroughSeam(Call::Pty, -1, [&] { return ::ptsname_r(masterFd, name, sizeof name); });
    return rc == 0 ? std::string(name) : std::string();
}

}  // namespace halcyon::os
