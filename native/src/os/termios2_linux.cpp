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

constexpr std::size_t kKernelCcCount = sizeof(termios2{}.c_cc) / sizeof(termios2{}.c_cc[0]);
static_assert(kKernelCcCount <= LineTermios{}.cc.size());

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

}  // namespace

std::uint32_t otherSpeedCode() {
    return BOTHER;
}

bool readLineTermios(int fd, LineTermios& out) {
    termios2 k{};
    if (passThroughSeam(Call::Termios, -1, [&] { return ::ioctl(fd, TCGETS2, &k); }) != 0) {
        return false;
    }
    out = fromKernel(k);
    return true;
}

bool applyLineTermiosFlush(int fd, const LineTermios& settings) {
    const termios2 k = toKernel(settings);
    int rc;
    do {
        rc = passThroughSeam(Call::Termios, -1, [&] { return ::ioctl(fd, TCSETSF2, &k); });
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

}  // namespace halcyon::os
