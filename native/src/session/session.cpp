// SPDX-License-Identifier: Apache-2.0
#include "session/session.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/visibility.h"
#include "os/os.h"

namespace halcyon {
namespace {

using SessionEntry = int (*)(char**);

// Never unloaded: the library stays for the life of the process once loaded, so the handle and
// the resolved entry points are plain process-wide caches. Racing threads store equal values.
std::atomic<void*> sessionlib{nullptr};
std::atomic<SessionEntry> vx_getDevRoot{nullptr};
std::atomic<SessionEntry> vx_getTerminalId{nullptr};

// The strings come from C entry points that allocate with malloc or strdup, so they must go back
// through free, not delete.
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using MallocString = std::unique_ptr<char, FreeDeleter>;

// Looks the symbol up once and serves later calls from `cache`. A null result is never treated as
// cached: with no library nothing is stored, and a symbol that dlsym does not find stores null, so
// the next call searches again.
SessionEntry resolve(std::atomic<SessionEntry>& cache, const char* name) {
    SessionEntry entry = cache.load(std::memory_order_acquire);
    if (entry == nullptr) {
        void* lib = getSessionLibraryHandle();
        if (lib == nullptr) return nullptr;
        entry = reinterpret_cast<SessionEntry>(::dlsym(lib, name));
        cache.store(entry, std::memory_order_release);
    }
    return entry;
}

// A non-zero return counts as no answer and `raw` is then left alone. On success the string is
// owned here and freed after the copy; an empty string is still a value, unlike null.
std::optional<std::string> callEntry(SessionEntry entry) {
    char* raw = nullptr;
    if (entry(&raw) != 0) return std::nullopt;
    MallocString owned(raw);
    if (!owned) return std::nullopt;
    return std::string(owned.get());
}

}  // namespace

void* getSessionLibraryHandle() {
    void* lib = sessionlib.load(std::memory_order_acquire);
    if (lib == nullptr) {
        lib = ::dlopen(kSessionLibraryPath, RTLD_NOW);
        if (lib != nullptr) {
            void* expected = nullptr;
            // When the exchange fails it writes the handle already stored into `expected`, so
            // every caller returns the published one.
            if (!sessionlib.compare_exchange_strong(expected, lib)) {
                ::dlclose(lib);  // another thread won; drop our extra reference
                lib = expected;
            }
        }
    }
    return lib;
}

std::optional<std::string> getSessionTerminalID() {
    SessionEntry entry = resolve(vx_getTerminalId, "vx_getTerminalId");
    if (entry == nullptr) return std::nullopt;
    return callEntry(entry);
}

std::optional<std::string> getSessionDevRoot() {
    if (getSessionLibraryHandle() == nullptr) {
        char* raw = nullptr;
        if (vx_getDevRoot_compatability(&raw) != 0) return std::nullopt;
        MallocString owned(raw);
        return std::string(owned.get());
    }
    // A loaded library without this symbol gives nullopt; the environment is not consulted then.
    SessionEntry entry = resolve(vx_getDevRoot, "vx_getDevRoot");
    if (entry == nullptr) return std::nullopt;
    return callEntry(entry);
}

}  // namespace halcyon

extern "C" {

HALCYON_EXPORT int vx_getDevRoot_compatability(char** out) {
    if (out == nullptr) return -1;
    const char* root = std::getenv("VXDEVROOT");
    if (root == nullptr) return -1;
    // getenv's string belongs to the environment, so the caller gets a copy it can free.
    char* copy = ::strdup(root);
    if (copy == nullptr) return -1;
    *out = copy;
    return 0;
}

HALCYON_EXPORT int vx_getTerminalId_compatability(char** out) {
    if (out == nullptr) return -1;
    char* rootRaw = nullptr;
    const int rc = vx_getDevRoot_compatability(&rootRaw);
    if (rc != 0) return rc;
    halcyon::MallocString root(rootRaw);
    char target[1024];
    // A target that fills the buffer may have been cut: treat it as unreadable.
    const ssize_t n = halcyon::os::readlink(root.get(), target, sizeof target);
    // At most 1023 bytes pass, which leaves room for the terminator that readlink does not write.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof target) return -1;
    target[n] = '\0';
    // The id is the link target's last component: "/x/dev/T7" gives "T7", and a target without a
    // slash is taken whole.
    const char* slash = std::strrchr(target, '/');
    char* copy = ::strdup(slash != nullptr ? slash + 1 : target);
    if (copy == nullptr) return -1;
    *out = copy;
    return 0;
}

}  // extern "C"
