// SPDX-License-Identifier: Apache-2.0
#include "os/serial_ioctl.h"

#include <linux/serial.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "os/os.h"
#include "os/unique_fd.h"

namespace halcyon::os {
namespace {

// Unix98 pty slaves use majors 136 to 143; the legacy BSD slaves major 3.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;
constexpr unsigned kLegacyPtySlaveMajor = 3;

// Turns the -1 and errno convention into a plain result: 0 or a positive errno. The callable must
// return 0 on success, since any other value is taken as a failure and errno is read for it.
template <typename Request>
int retryIoctl(Request call) {
    int rc;
    do {
        rc = call();
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

// Count and error share the result: zero or more is the count, a negative value is the negated
// errno. Twelve queued bytes give 12, EIO gives -EIO.
int countRequest(int fd, unsigned long request) {
    int count = 0;
    if (os::ioctl(fd, request, &count) != 0) return -errno;
    return count;
}

// A request that takes no argument (break condition, exclusive mode).
int plainRequest(int fd, unsigned long request) {
    return retryIoctl([&] { return os::ioctl(fd, request, static_cast<void*>(nullptr)); });
}

}  // namespace

int outputQueueBytes(int fd) {
    return countRequest(fd, TIOCOUTQ);
}

int inputQueueBytes(int fd) {
    return countRequest(fd, FIONREAD);
}

int discardQueue(int fd, Queue which) {
    // Every value other than Input and Output selects both queues.
    const int selector = which == Queue::Input    ? TCIFLUSH
                         : which == Queue::Output ? TCOFLUSH
                                                  : TCIOFLUSH;
    return retryIoctl([&] {
        // tcflush is a library call, not one of the ioctl wrappers, so it passes the seam here as
        // a Termios call. It also returns 0 or -1, which is what retryIoctl expects.
        return passThroughSeam(Call::Termios, -1, [&] { return ::tcflush(fd, selector); });
    });
}

int setBreakCondition(int fd, bool on) {
    // The break lasts until it is switched off with a second call, unlike os::tcsendbreak, which
    // ends it by itself.
    return plainRequest(fd, on ? TIOCSBRK : TIOCCBRK);
}

int setExclusive(int fd, bool on) {
    // The mark belongs to the terminal, not to this descriptor: while it is set, further opens
    // fail with EBUSY unless the process is privileged.
    return plainRequest(fd, on ? TIOCEXCL : TIOCNXCL);
}

int exclusive(int fd) {
    // Not to be tested as a bool: a failure is a negative errno, which would read as true.
    return countRequest(fd, TIOCGEXCL);
}

bool isPseudoTerminal(int fd) {
    struct stat st {};
    // The type is checked first because st_rdev has a meaning only for device nodes, and block
    // devices number their majors separately. A slave such as 136:0 gives true, a UART at 4:64
    // false, and a failed fstat also false.
    if (!os::fstatFd(fd, st) || !S_ISCHR(st.st_mode)) return false;
    const unsigned m = major(st.st_rdev);
    return (m >= kPtySlaveMajorFirst && m <= kPtySlaveMajorLast) || m == kLegacyPtySlaveMajor;
}

Rs485Bits rs485Bits() {
    return {SER_RS485_ENABLED, SER_RS485_RTS_ON_SEND, SER_RS485_RTS_AFTER_SEND,
            SER_RS485_RX_DURING_TX};
}

int readRs485(int fd, Rs485Config& out) {
    serial_rs485 k{};
    if (const int error = retryIoctl([&] { return os::ioctl(fd, TIOCGRS485, &k); }); error != 0) {
        return error;
    }
    // Assigned only on success, so the caller's value is untouched after an error.
    out = {k.flags, k.delay_rts_before_send, k.delay_rts_after_send};
    return 0;
}

int writeRs485(int fd, Rs485Config& config) {
    serial_rs485 k{};
    k.flags = config.flags;
    k.delay_rts_before_send = config.delayRtsBeforeSendMs;
    k.delay_rts_after_send = config.delayRtsAfterSendMs;
    if (const int error = retryIoctl([&] { return os::ioctl(fd, TIOCSRS485, &k); }); error != 0) {
        return error;
    }
    // The kernel writes back the settings it really applied, which may differ from those asked
    // for, so the caller must read config again after a success.
    config = {k.flags, k.delay_rts_before_send, k.delay_rts_after_send};
    return 0;
}

int readUartInfo(int fd, UartInfo& out) {
    serial_struct k{};
    if (const int error = retryIoctl([&] { return os::ioctl(fd, TIOCGSERIAL, &k); }); error != 0) {
        return error;
    }
    out = {k.type, k.baud_base, (k.flags & ASYNC_LOW_LATENCY) != 0};
    return 0;
}

int readErrorCounters(int fd, ErrorCounters& out) {
    serial_icounter_struct k{};
    if (const int error = retryIoctl([&] { return os::ioctl(fd, TIOCGICOUNT, &k); }); error != 0) {
        return error;
    }
    // The fourth value is the sum of both overrun kinds, widened before the addition so that it
    // cannot overflow an int: 3 and 2 give 5, followed by the separate 3 and 2.
    out = {k.brk,     k.parity,     k.frame, static_cast<long long>(k.overrun) + k.buf_overrun,
           k.overrun, k.buf_overrun};
    return 0;
}

int writeLowLatency(int fd, bool on) {
    serial_struct k{};
    // TIOCSSERIAL replaces the whole structure, so the current one is read first and only the
    // low-latency bit changes. Sending a fresh structure would overwrite the port's other
    // settings.
    if (const int error = retryIoctl([&] { return os::ioctl(fd, TIOCGSERIAL, &k); }); error != 0) {
        return error;
    }
    k.flags = on ? (k.flags | ASYNC_LOW_LATENCY) : (k.flags & ~ASYNC_LOW_LATENCY);
    return retryIoctl([&] { return os::ioctl(fd, TIOCSSERIAL, &k); });
}

std::optional<std::string> latencyTimerPath(int fd, const std::string& sysRoot) {
    struct stat st {};
    if (!os::fstatFd(fd, st) || !S_ISCHR(st.st_mode)) return std::nullopt;
    // The device number leads to the attribute whatever name the port was opened by: 188:0 gives
    // "/dev/char/188:0/device/latency_timer" below sysRoot.
    const std::string path = sysRoot + "/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                             std::to_string(minor(st.st_rdev)) + "/device/latency_timer";
    struct stat attribute {};
    if (!os::statPath(path, attribute) || !S_ISREG(attribute.st_mode)) return std::nullopt;
    return path;
}

int readLatencyTimer(const std::string& path) {
    UniqueFd file(os::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return -errno;
    char text[16] = {};
    // One byte is held back, so the zeroed array always ends in a terminator for strtol.
    const ssize_t n = os::read(file.get(), text, sizeof text - 1);
    if (n <= 0) return n < 0 ? -errno : -EIO;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // "16" with its newline gives 16, as strtol stops at the first non-digit. Text without a
    // number, or a value outside 0 to 255, gives -EIO.
    if (end == text || value < 0 || value > 255) return -EIO;
    return static_cast<int>(value);
}

int writeLatencyTimer(const std::string& path, int millis) {
    UniqueFd file(os::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!file) return -errno;
    const std::string text = std::to_string(millis) + "\n";
    const ssize_t n = os::write(file.get(), text.data(), text.size());
    if (n < 0) return -errno;
    // A partial write counts as a failure, since the attribute takes its value from a single
    // write.
    return n == static_cast<ssize_t>(text.size()) ? 0 : -EIO;
}

}  // namespace halcyon::os
