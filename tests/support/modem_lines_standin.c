// SPDX-License-Identifier: Apache-2.0
/* Stand-in for a serial device with modem lines, for tests on ptys (which have none). Preloaded
 * into a child process, it keeps one word of modem lines, starting with the bits given in
 * HALCYON_FAKE_MODEM_LINES: the status request (TIOCMGET) reports it and the requests that raise
 * and lower lines (TIOCMBIS, TIOCMBIC) change it. Every other request, and every request when
 * the variable is unset, goes to the real ioctl. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>

typedef int (*ioctl_fn)(int, unsigned long, ...);

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);

    static int lines = -1;
    const char* fake = getenv("HALCYON_FAKE_MODEM_LINES");
    if (fake != NULL && arg != NULL &&
        (request == TIOCMGET || request == TIOCMBIS || request == TIOCMBIC)) {
        if (lines < 0) lines = (int)strtol(fake, NULL, 0);
        if (request == TIOCMGET) *(int*)arg = lines;
        if (request == TIOCMBIS) lines |= *(const int*)arg;
        if (request == TIOCMBIC) lines &= ~*(const int*)arg;
        return 0;
    }
    static ioctl_fn real;
    if (real == NULL) {
        void* symbol = dlsym(RTLD_NEXT, "ioctl");
        memcpy(&real, &symbol, sizeof real);
    }
    if (real == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, request, arg);
}
