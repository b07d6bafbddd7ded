// SPDX-License-Identifier: Apache-2.0
#include "serial/transmit.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "os/os.h"

namespace halcyon::transmit {
namespace {

// The first of `cancelFd` and `wakeFd` (each -1 for none) found readable in `fds[1..2]`, as
// writeAll's error: ECANCELED, EINTR, or 0 for neither.
int stopRequested(const pollfd* fds) {
    // The cancel descriptor is tested first, so when both are readable at once the result is
    // ECANCELED, not EINTR.
    if ((fds[1].revents & POLLIN) != 0) return ECANCELED;
    if ((fds[2].revents & POLLIN) != 0) return EINTR;
    return 0;
}

// Waits until `fd` can take output, `cancelFd` or `wakeFd` is readable. 0 to go on writing,
// else errno (ETIMEDOUT once the deadline has passed).
int waitWritable(int fd, int cancelFd, int wakeFd,
                 std::optional<std::chrono::steady_clock::time_point> deadline) {
    // The time left is worked out anew on each pass from the absolute deadline, so signals that
    // interrupt the poll do not lengthen the wait.
    for (;;) {
        // A descriptor of -1 is left out by poll.
        pollfd fds[3] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int timeout = -1;
        if (deadline) {
            // Rounding up matters: 0.4 ms left becomes 1 ms, where truncation would give 0 and
            // report ETIMEDOUT before the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return ETIMEDOUT;
            // The cap keeps the value within an int. A deadline further off than 2^30 ms just
            // makes poll return 0, and the loop waits again.
            timeout = static_cast<int>(std::min<std::int64_t>(left.count(), std::int64_t{1} << 30));
        }
        const int rc = os::poll(fds, 3, timeout);
        if (rc == 0) continue;  // the deadline is checked above
        if (rc < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A stop wins even when `fd` became writable in the same poll.
        if (const int stop = stopRequested(fds); stop != 0) return stop;
        // Errors and hang-ups are reported by the write that follows.
        return 0;
    }
}

void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* format, ...) {
    char buf[128];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text needed, not what it stored. A text of 200
    // characters is therefore cut to the 127 that fit before the terminating NUL; a negative
    // result adds nothing.
    if (n > 0)
        out.append(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n)
                                                                 : sizeof buf - 1);
}

struct NamedBit {
    int bit;
    const char* name;
};

// formatTIOC prints the names in this order.
constexpr NamedBit TIOCFLAGS[] = {
    {TIOCM_LE, "Line Enable"},       {TIOCM_DTR, "Data Terminal Ready"},
    {TIOCM_RTS, "Request To Send"},  {TIOCM_ST, "Secondary Transmit"},
    {TIOCM_SR, "Secondary Receive"}, {TIOCM_CTS, "Clear To Send"},
    {TIOCM_CAR, "Carrier Detect"},   {TIOCM_RNG, "Ring"},
    {TIOCM_DSR, "Data Set Ready"},
};

}  // namespace

const int kModemDtr = TIOCM_DTR;
const int kModemRts = TIOCM_RTS;

// The position is the link to the Java values: mapStatusFlags pairs entry i with `javaValues[i]`,
// so reordering this array means reordering StatusValues too.
const std::array<int, 6> statusLineBits = {TIOCM_DTR, TIOCM_RTS, TIOCM_CTS,
                                           TIOCM_DSR, TIOCM_RNG, TIOCM_CAR};

WriteResult writeAll(int fd, const std::uint8_t* data, std::size_t size, int cancelFd,
                     std::optional<std::chrono::steady_clock::time_point> deadline, int wakeFd) {
    WriteResult result;
    // A size of 0 succeeds at once, without a look at either descriptor.
    while (result.written < size) {
        // A close or a wake ends the write even while the device keeps taking bytes.
        if (cancelFd >= 0 || wakeFd >= 0) {
            // The unused first slot keeps the two descriptors at the indexes stopRequested reads.
            // The zero timeout makes this a check, not a wait.
            pollfd fds[3] = {{-1, 0, 0}, {cancelFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            if (os::poll(fds, 3, 0) > 0) {
                if (const int stop = stopRequested(fds); stop != 0) {
                    result.error = stop;
                    return result;
                }
            }
        }
        // After a partial write the rest follows from where the device stopped: with 4 of 10 bytes
        // taken, the next call offers 6 bytes from `data + 4`.
        const ssize_t n = os::write(fd, data + result.written, size - result.written);
        if (n > 0) {
            result.written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            result.error = errno;
            return result;
        }
        // The driver's queue is full (or took nothing): wait for room.
        if (const int error = waitWritable(fd, cancelFd, wakeFd, deadline); error != 0) {
            result.error = error;
            return result;
        }
    }
    return result;
}

int drainOutput(int fd) {
    int rc;
    // A signal can interrupt the drain before the output has gone, so EINTR starts it again.
    do {
        rc = os::tcdrain(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : -1;
}

int sendBreak(int fd) {
    return os::tcsendbreak(fd) == 0 ? 0 : -1;
}

int setModemLines(int fd, int bits, bool on) {
    // Both requests touch only the lines set in `bits`; the others keep their state without being
    // read first.
    return os::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0 ? 0 : -1;
}

ModemLines readModemLines(int fd) {
    int bits = 0;
    if (os::ioctl(fd, TIOCMGET, &bits) == 0) return {bits, 0};
    const int error = errno;
    if (error == ENOTTY || error == EINVAL) return {};
    return {std::nullopt, error};
}

int mapStatusFlags(int lineBits, const StatusValues& javaValues) {
    int flags = 0;
    // With CTS and CAR on, for example, the result is `javaValues[2] | javaValues[5]`.
    for (std::size_t i = 0; i < statusLineBits.size(); ++i) {
        if ((lineBits & statusLineBits[i]) != 0) flags |= javaValues[i];
    }
    return flags;
}

std::string formatTIOC(int lineBits) {
    std::string out;
    appendf(out, "TIOC %x\n", static_cast<unsigned>(lineBits));
    for (const NamedBit& flag : TIOCFLAGS) {
        if ((lineBits & flag.bit) != 0) appendf(out, "TIOC: %s\n", flag.name);
    }
    return out;
}

std::string formatHexdump(const std::uint8_t* data, int length, int base, const char* title) {
    std::string out;
    if (title != nullptr) {
        out += "\n\x1b[1m";
        // The title is added directly, since appendf would cut a long one to its buffer.
        out += title;
        appendf(out, "\x1b[m [%d bytes]:\n\n", length);
    }
    // Rounds up to whole rows: 20 bytes give 1 + 1 = 2. A zero or negative length gives none.
    const int rows = length > 0 ? length / 16 + (length % 16 != 0 ? 1 : 0) : 0;
    for (int row = 0; row < rows; ++row) {
        const int i = row * 16;
        // `base` shifts only the printed offset, not the bytes read: with base 0x100, the second
        // row starts with 0110.
        appendf(out, "%4.4X: ", static_cast<unsigned>(base + i));
        for (int c = 1; c <= 16; ++c) {
            const int at = i + c - 1;
            const char* gap = (c == 8 || c == 16) ? "  " : "";
            if (at < length) {
                appendf(out, "%2.2x %s", data[at], gap);
            } else {
                // Placeholders keep the text column of a short last row aligned.
                appendf(out, "-- %s", gap);
            }
        }
        out += "\x1b[7m";
        for (int c = 0; c < 16; ++c) {
            const int at = i + c;
            if (at < length) {
                // The bytes are unsigned, so isprint never gets a negative value, which would be
                // undefined.
                out += std::isprint(data[at]) ? static_cast<char>(data[at]) : '.';
            } else {
                // Reverse video is switched off for this one blank, so only cells that hold data
                // are highlighted.
                out += "\x1b[m \x1b[7m";
            }
        }
        out += "\x1b[m\n";
        // An empty line sets off each block of 8 rows, or 128 bytes.
        if ((row + 1) % 8 == 0) out += "\n";
    }
    out += "\n";
    return out;
}

void printTIOC(int lineBits) {
    const std::string text = formatTIOC(lineBits);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void hexdump(const std::uint8_t* data, int length, int base, const char* title) {
    const std::string text = formatHexdump(data, length, base, title);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace halcyon::transmit
