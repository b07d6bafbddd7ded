/* Stand-in for a serial device with modem lines, for tests on ptys (which have none). Preloaded
 * into a child process, it answers the modem status request (TIOCMGET) with the bits given in
 * HALCYON_FAKE_MODEM_LINES; every other request, and every request when the variable is unset,
 * goes to the real ioctl. */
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

    const char* fake = getenv("HALCYON_FAKE_MODEM_LINES");
    if (request == TIOCMGET && fake != NULL && arg != NULL) {
        *(int*)arg = (int)strtol(fake, NULL, 0);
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
