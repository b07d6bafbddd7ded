// SPDX-License-Identifier: Apache-2.0
// The only file that includes the kernel's termios headers (they clash with <termios.h>).
#include "os/termios2_linux.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>

#include "os/os.h"

namespace halcyon::os {
namespace {

// Number of control characters in the kernel's array; the assertion below keeps both copy loops
// inside LineTermios::cc.
constexpr std::size_t kKernelCcCount = sizeof(termios2{}.c_cc) / sizeof(termios2{}.c_cc[0]);
static_assert(kKernelCcCount <= LineTermios{}.cc.size());

// Entries of `cc` beyond the kernel's count stay 0, so two records read from the same settings
// compare equal.
LineTermios fromKernel(const termios2& k) {
    LineTermios t;
    t.iflag = k.c_iflag;
    t.oflag = k.c_oflag;
    t.cflag = k.c_cflag;
    t.lflag = k.c_lflag;
    t.line = k.c_line;
    std::copy_n(k.c_cc, kKernelCcCount, t.cc.begin());
    t.ispeed = k.c_ispeed;
    t.ospeed = k.c_ospeed;
    return t;
}

// Control characters past the kernel's count are dropped.
termios2 toKernel(const LineTermios& t) {
    termios2 k{};
    k.c_iflag = t.iflag;
    k.c_oflag = t.oflag;
    k.c_cflag = t.cflag;
    k.c_lflag = t.lflag;
    k.c_line = t.line;
    std::copy_n(t.cc.begin(), kKernelCcCount, k.c_cc);
    k.c_ispeed = t.ispeed;
    k.c_ospeed = t.ospeed;
    return k;
}

// The classic record: termios2 without the two speed numbers.
termios toClassic(const termios2& k) {
    termios c{};
    c.c_iflag = k.c_iflag;
    c.c_oflag = k.c_oflag;
    c.c_cflag = k.c_cflag;
    c.c_lflag = k.c_lflag;
    c.c_line = k.c_line;
    std::copy_n(k.c_cc, sizeof c.c_cc, c.c_cc);
    return c;
}

// The speed numbers stay 0 because the classic record has none.
termios2 fromClassic(const termios& c) {
    termios2 k{};
    k.c_iflag = c.c_iflag;
    k.c_oflag = c.c_oflag;
    k.c_cflag = c.c_cflag;
    k.c_lflag = c.c_lflag;
    k.c_line = c.c_line;
    std::copy_n(c.c_cc, sizeof c.c_cc, k.c_cc);
    return k;
}

// A termios2 request; it counts as a Termios call and as a Termios2 call at the seam.
template <typename Arg>
int termios2Ioctl(int fd, unsigned long request, Arg* arg) {
    // The nested seams let a hook fail only the Termios2 kind, for example with ENOSYS, and so
    // drive the fallback while classic requests still work; failing Termios stops both.
    return passThroughSeam(Call::Termios, -1, [&] {
        return passThroughSeam(Call::Termios2, -1, [&] { return ::ioctl(fd, request, arg); });
    });
}

// The classic requests used as the fallback; they pass the seam as Termios only.
template <typename Arg>
int termiosIoctl(int fd, unsigned long request, Arg* arg) {
    return passThroughSeam(Call::Termios, -1, [&] { return ::ioctl(fd, request, arg); });
}

}  // namespace

std::uint32_t otherSpeedCode() {
    return BOTHER;
}

bool readLineTermios(int fd, LineTermios& out) {
    termios2 k{};
    if (termios2Ioctl(fd, TCGETS2, &k) != 0) {
        // Only ENOSYS leads to the classic request; any other error is the device's answer and is
        // returned with errno intact.
        if (errno != ENOSYS) return false;
        termios c{};
        if (termiosIoctl(fd, TCGETS, &c) != 0) return false;
        k = fromClassic(c);
    }
    // Written only after a successful read, so a failure leaves `out` unchanged.
    out = fromKernel(k);
    return true;
}

namespace {

// Applies settings with the termios2 request, or the classic one where there is no termios2.
bool applyLineTermios(int fd, const LineTermios& settings, unsigned long request2,
                      unsigned long requestClassic) {
    const termios2 k = toKernel(settings);
    int rc;
    do {
        rc = termios2Ioctl(fd, request2, &k);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0 || errno != ENOSYS) return rc == 0;
    if ((k.c_cflag & CBAUD) == BOTHER) {
        errno = EINVAL;  // a rate without a speed code needs termios2
        return false;
    }
    const termios c = toClassic(k);
    do {
        rc = termiosIoctl(fd, requestClassic, &c);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

}  // namespace

bool applyLineTermiosFlush(int fd, const LineTermios& settings) {
    return applyLineTermios(fd, settings, TCSETSF2, TCSETSF);
}

bool applyLineTermiosDrain(int fd, const LineTermios& settings) {
    return applyLineTermios(fd, settings, TCSETSW2, TCSETSW);
}

// Any error other than ENOSYS counts as support, so a bad descriptor also gives true; errno is
// consulted only after a failed request.
bool speedByNumberSupported(int fd) {
    termios2 k{};
    return termios2Ioctl(fd, TCGETS2, &k) == 0 || errno != ENOSYS;
}

}  // namespace halcyon::os
