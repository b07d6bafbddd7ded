// SPDX-License-Identifier: Apache-2.0
#include "fault/fault_switch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

namespace halcyon::fault {
namespace {

// Fixed storage: the switch runs inside operator new and must not allocate itself.
constexpr std::size_t kMaxSites = 64;

// One switch serves all threads, and lock guards every other field. Only the first siteCount
// entries of sites are valid; those beyond may be left from an earlier arm().
struct State {
    std::mutex lock;
    bool active = false;
    bool hasPlan = false;
    Plan plan;
    bool fired = false;
    std::array<SiteCount, kMaxSites> sites{};
    std::size_t siteCount = 0;
};

State& state() {
    // Memory comes from malloc because this binary's operator new itself calls check(), which
    // needs this state. Since it is never destroyed, allocations made while the process exits can
    // still reach it.
    static State* s = ::new (std::malloc(sizeof(State))) State;  // never destroyed
    return *s;
}

// A depth rather than a flag, so that scopes nest. It is per thread: a scope on one thread does
// not make another thread's calls count.
thread_local int libraryDepth = 0;
// Set while check() runs, so that an allocation or wrapped call made from inside it on the same
// thread returns 0 at once instead of locking the mutex a second time.
thread_local bool inCheck = false;

}  // namespace

const char* callName(Call call) {
    switch (call) {
        case Call::Open:
            return "open";
        case Call::Read:
            return "read";
        case Call::Write:
            return "write";
        case Call::Poll:
            return "poll";
        case Call::Ioctl:
            return "ioctl";
        case Call::Eventfd:
            return "eventfd";
        case Call::Alloc:
            return "new";
    }
    return "?";
}

std::string siteName(const Site& site) {
    if (site.call != Call::Ioctl) return callName(site.call);
    const char* name = nullptr;
    switch (site.request) {
        case TCGETS:
            name = "TCGETS";
            break;
        case TCSETS:
            name = "TCSETS";
            break;
        case TCSETSW:
            name = "TCSETSW";
            break;
        case TCSETSF:
            name = "TCSETSF";
            break;
        case TCSBRK:
            name = "TCSBRK";
            break;
        case TIOCMGET:
            name = "TIOCMGET";
            break;
        case TIOCMBIS:
            name = "TIOCMBIS";
            break;
        case TIOCMBIC:
            name = "TIOCMBIC";
            break;
        case FIONREAD:
            name = "FIONREAD";
            break;
        case TIOCOUTQ:
            name = "TIOCOUTQ";
            break;
        default:
            break;
    }
    char text[48];
    if (name != nullptr) {
        std::snprintf(text, sizeof text, "ioctl %s", name);
    } else {
        // A request without a name above is shown in hex, so 0x1234 gives "ioctl 0x1234".
        std::snprintf(text, sizeof text, "ioctl 0x%lx", site.request);
    }
    return text;
}

void arm() {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.active = true;
    s.hasPlan = false;
    s.fired = false;
    // The old entries stay in the array; check() overwrites each slot when a new site takes it.
    s.siteCount = 0;
}

void arm(const Plan& plan) {
    // Resets the counts and fired first. It takes and releases the lock itself, so it has to come
    // before the guard below: the mutex is not recursive.
    arm();
    State& s = state();
    std::lock_guard guard(s.lock);
    s.plan = plan;
    s.hasPlan = true;
}

void disarm() {
    State& s = state();
    // fired and the counts are left alone, so a test can still read both after disarming.
    std::lock_guard guard(s.lock);
    s.active = false;
    s.hasPlan = false;
}

bool fired() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.fired;
}

std::vector<SiteCount> counts() {
    State& s = state();
    // The vector is built only after the lock is released. Its allocation goes through operator
    // new into check(), which inside a LibraryScope would lock the same mutex again.
    std::array<SiteCount, kMaxSites> copy;
    std::size_t n;
    {
        std::lock_guard guard(s.lock);
        copy = s.sites;
        n = s.siteCount;
    }
    return {copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(n)};
}

LibraryScope::LibraryScope() {
    ++libraryDepth;
}
LibraryScope::~LibraryScope() {
    --libraryDepth;
}

// Finds or adds the site's entry, raises its count and compares it with the plan. Threads outside
// a LibraryScope leave before touching the shared state.
int check(Call call, unsigned long request) {
    if (libraryDepth == 0 || inCheck) return 0;
    inCheck = true;
    State& s = state();
    int error = 0;
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard guard(s.lock);
        if (s.active) {
            // The request is dropped for everything but ioctl, so a plan for another kind of call
            // must leave its request at 0 to match.
            const Site site{call, call == Call::Ioctl ? request : 0};
            std::size_t i = 0;
            while (i < s.siteCount && !(s.sites[i].site == site)) ++i;
            // Once all 64 slots are taken, a new site is neither counted nor matched against the
            // plan, while known sites go on counting.
            if (i == s.siteCount && i < kMaxSites) s.sites[s.siteCount++] = SiteCount{site, 0};
            if (i < s.siteCount) {
                const int nth = ++s.sites[i].calls;
                // With nth = 3, the first two matching calls go on, the third fires, and the
                // fourth is counted but passes because fired is set. A plan therefore acts once
                // per arm().
                if (s.hasPlan && !s.fired && s.plan.site == site && s.plan.nth == nth) {
                    s.fired = true;
                    error = s.plan.error;
                    delay = s.plan.delay;
                }
            }
        }
    }
    // Sleeps after the lock is released, so other threads can go on counting meanwhile. A plan
    // with error 0 ends here: the call is late but still made.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    inCheck = false;
    return error;
}

}  // namespace halcyon::fault

using halcyon::fault::Call;
using halcyon::fault::check;

// The wrappers of the library's system calls (the sweep links with --wrap=NAME for each).
extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
ssize_t __real_read(int fd, void* buf, size_t count);
ssize_t __real_write(int fd, const void* buf, size_t count);
int __real_poll(struct pollfd* fds, nfds_t nfds, int timeout);
int __real_ioctl(int fd, unsigned long request, ...);
int __real_eventfd(unsigned int initval, int flags);
int __real_tcgetattr(int fd, struct termios* t);
int __real_tcsetattr(int fd, int action, const struct termios* t);
int __real_tcdrain(int fd);

// Returns from the enclosing wrapper, so a planned failure never reaches the real call. The macro
// supplies its own braces, hence no semicolon after its uses.
#define HALCYON_FAIL_IF_PLANNED(...)        \
    if (const int e = check(__VA_ARGS__)) { \
        errno = e;                          \
        return -1;                          \
    }

int __wrap_open(const char* path, int flags, ...) {
    mode_t mode = 0;
    // The caller passes a mode only with these flags. O_TMPFILE includes the O_DIRECTORY bit, so
    // the whole mask is compared; otherwise a plain O_DIRECTORY open would read an argument that
    // was never passed.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    HALCYON_FAIL_IF_PLANNED(Call::Open)
    return __real_open(path, flags, mode);
}

// With 64-bit file offsets the headers name open "open64".
int __wrap_open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    // Counts as the same site as open, so a plan works whichever name the headers pick.
    HALCYON_FAIL_IF_PLANNED(Call::Open)
    return __real_open64(path, flags, mode);
}

ssize_t __wrap_read(int fd, void* buf, size_t count) {
    HALCYON_FAIL_IF_PLANNED(Call::Read)
    return __real_read(fd, buf, count);
}

ssize_t __wrap_write(int fd, const void* buf, size_t count) {
    HALCYON_FAIL_IF_PLANNED(Call::Write)
    return __real_write(fd, buf, count);
}

int __wrap_poll(struct pollfd* fds, nfds_t nfds, int timeout) {
    HALCYON_FAIL_IF_PLANNED(Call::Poll)
    return __real_poll(fds, nfds, timeout);
}

int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    // The request alone selects the site; the argument is only handed on.
    HALCYON_FAIL_IF_PLANNED(Call::Ioctl, request)
    return __real_ioctl(fd, request, arg);
}

int __wrap_eventfd(unsigned int initval, int flags) {
    HALCYON_FAIL_IF_PLANNED(Call::Eventfd)
    return __real_eventfd(initval, flags);
}

int __wrap_tcgetattr(int fd, struct termios* t) {
    // The linker's --wrap does not redirect calls made inside a shared libc, so the termios
    // functions need wrappers of their own to be counted under their ioctl.
    HALCYON_FAIL_IF_PLANNED(Call::Ioctl, TCGETS)
    return __real_tcgetattr(fd, t);
}

int __wrap_tcsetattr(int fd, int action, const struct termios* t) {
    // TCSANOW maps to TCSETS and TCSADRAIN to TCSETSW; every other action, TCSAFLUSH included,
    // counts as TCSETSF.
    HALCYON_FAIL_IF_PLANNED(Call::Ioctl, action == TCSANOW     ? TCSETS
                                         : action == TCSADRAIN ? TCSETSW
                                                               : TCSETSF)
    return __real_tcsetattr(fd, action, t);
}

int __wrap_tcdrain(int fd) {
    HALCYON_FAIL_IF_PLANNED(Call::Ioctl, TCSBRK)
    return __real_tcdrain(fd);
}
}

// Allocations: the binary's own operator new, failing like a full heap when planned.
void* operator new(std::size_t size) {
    // Any nonzero planned error becomes bad_alloc; its value is not used and errno is not set from
    // it.
    if (check(Call::Alloc) != 0) throw std::bad_alloc();
    // malloc(0) may return null, which would look like a full heap, while operator new must return
    // a non-null pointer even for size 0.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    // Forwards without a check of its own, so an array allocation counts once.
    return ::operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // The function is noexcept, so a planned failure is reported as null instead of an exception.
    if (check(Call::Alloc) != 0) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return ::operator new(size, tag);
}
// Every form of new above takes its memory from malloc, so every form of delete must hand it to
// free. Change them together.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
