// SPDX-License-Identifier: Apache-2.0
// What keeps the shared library loadable on glibc 2.28 although it is built against a newer one.
//
// The library carries its C++ runtime (libstdc++ and libgcc linked in), so whatever glibc
// symbols that runtime and our own code reach are bound at link time to the versions of the
// glibc built against. The linker's --wrap (native/CMakeLists.txt, HALCYON_GLIBC_WRAPPED)
// sends every reference to the symbols below to the __wrap_ definitions here, which reach
// glibc through versions that glibc 2.28 already has:
//
// - pthread_once, pthread_condattr_setclock, __pthread_key_create, dlopen, dlsym, dlclose:
//   glibc 2.34 moved them from libpthread and libdl into libc under a new version and kept
//   the old version as an alias of the same function. The old version is bound here (and the
//   library names libpthread.so.0 and libdl.so.2, where older glibc defines them).
// - stat64, fstat64, lstat64: before 2.33 these were inline in the headers and called
//   __xstat64 and its siblings with the structure's version number, which glibc still exports
//   for the programs built that way. Called with a version number it does not know, __xstat64
//   fails with EINVAL rather than filling the structure some other way.
// - __libc_single_threaded (2.32): read by the C++ runtime to skip atomic operations while
//   the process has one thread. Ours always says "more than one", which is always correct.
// - _dl_find_object (2.35): the unwinder (DWARF tables: x86-64, aarch64) asks it for the
//   .eh_frame_hdr of the object holding a code address and finds no handler if it fails. Ours
//   answers from dl_iterate_phdr, as the unwinder itself did before glibc had the call.
//
// Nothing here is exported (hidden visibility, and the version script exports the JNI entry
// points only), so the process's other libraries still get glibc's own symbols.
#include "common/glibc_floor.h"

#include <link.h>

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#define HALCYON_GLIBC_BASE "GLIBC_2.2.5"
#define HALCYON_GLIBC_SETCLOCK "GLIBC_2.3.3"  // added after the architecture's first glibc
#define HALCYON_STAT_VER 1                    // _STAT_VER_LINUX
#elif defined(__aarch64__)
#define HALCYON_GLIBC_BASE "GLIBC_2.17"
#define HALCYON_GLIBC_SETCLOCK HALCYON_GLIBC_BASE
#define HALCYON_STAT_VER 0  // _STAT_VER_KERNEL, the generic 64-bit ABI's only one
#elif defined(__arm__)
#define HALCYON_GLIBC_BASE "GLIBC_2.4"
#define HALCYON_GLIBC_SETCLOCK HALCYON_GLIBC_BASE
#define HALCYON_STAT_VER 3  // _STAT_VER_LINUX
#else
#error "glibc symbol versions for this architecture are not known"
#endif

// Each old_<name> is a reference to <name>@<version> in glibc.
#define HALCYON_BIND_OLD(name, version) __asm__(".symver old_" #name "," #name "@" version)

extern "C" {

int old_pthread_once(pthread_once_t*, void (*)());
int old_pthread_condattr_setclock(pthread_condattr_t*, clockid_t);
int old___pthread_key_create(pthread_key_t*, void (*)(void*));
void* old_dlopen(const char*, int);
void* old_dlsym(void*, const char*);
int old_dlclose(void*);
int old___xstat64(int, const char*, struct stat64*);
int old___fxstat64(int, int, struct stat64*);
int old___lxstat64(int, const char*, struct stat64*);
HALCYON_BIND_OLD(pthread_once, HALCYON_GLIBC_BASE);
HALCYON_BIND_OLD(pthread_condattr_setclock, HALCYON_GLIBC_SETCLOCK);
HALCYON_BIND_OLD(__pthread_key_create, HALCYON_GLIBC_BASE);
HALCYON_BIND_OLD(dlopen, HALCYON_GLIBC_BASE);
HALCYON_BIND_OLD(dlsym, HALCYON_GLIBC_BASE);
HALCYON_BIND_OLD(dlclose, HALCYON_GLIBC_BASE);
HALCYON_BIND_OLD(__xstat64, HALCYON_GLIBC_BASE);
HALCYON_BIND_OLD(__fxstat64, HALCYON_GLIBC_BASE);
HALCYON_BIND_OLD(__lxstat64, HALCYON_GLIBC_BASE);

#define HALCYON_HIDDEN __attribute__((visibility("hidden")))

HALCYON_HIDDEN int __wrap_pthread_once(pthread_once_t* once, void (*init)()) {
    return old_pthread_once(once, init);
}
HALCYON_HIDDEN int __wrap_pthread_condattr_setclock(pthread_condattr_t* attr, clockid_t clock) {
    return old_pthread_condattr_setclock(attr, clock);
}
HALCYON_HIDDEN int __wrap___pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
    return old___pthread_key_create(key, destructor);
}
// dlopen and dlsym look at their caller to resolve relative to its object; the caller they
// see is this library, as it was before the wrapper.
HALCYON_HIDDEN void* __wrap_dlopen(const char* file, int mode) {
    return old_dlopen(file, mode);
}
HALCYON_HIDDEN void* __wrap_dlsym(void* handle, const char* name) {
    return old_dlsym(handle, name);
}
HALCYON_HIDDEN int __wrap_dlclose(void* handle) {
    return old_dlclose(handle);
}

HALCYON_HIDDEN int __wrap_stat64(const char* path, struct stat64* out) {
    return old___xstat64(HALCYON_STAT_VER, path, out);
}
HALCYON_HIDDEN int __wrap_fstat64(int fd, struct stat64* out) {
    return old___fxstat64(HALCYON_STAT_VER, fd, out);
}
HALCYON_HIDDEN int __wrap_lstat64(const char* path, struct stat64* out) {
    return old___lxstat64(HALCYON_STAT_VER, path, out);
}

HALCYON_HIDDEN char __wrap___libc_single_threaded = 0;

#ifdef HALCYON_GLIBC_FIND_OBJECT
namespace {
struct FindObject {
    std::uintptr_t pc;
    dl_find_object* out;
};

// The object holding pc is the one whose PT_LOAD segments' extent (from the lowest segment's
// start to the highest one's end) holds it; that extent is also the dlfo_map_start and
// dlfo_map_end given back.
int findObjectHolding(dl_phdr_info* info, size_t, void* data) {
    auto* find = static_cast<FindObject*>(data);
    std::uintptr_t low = UINTPTR_MAX;
    std::uintptr_t high = 0;
    const ElfW(Phdr)* ehFrame = nullptr;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
        if (header.p_type == PT_LOAD) {
            low = start < low ? start : low;
            high = start + header.p_memsz > high ? start + header.p_memsz : high;
        } else if (header.p_type == PT_GNU_EH_FRAME) {
            ehFrame = &header;
        }
    }
    if (find->pc < low || find->pc >= high) {
        return 0;
    }
    std::memset(find->out, 0, sizeof *find->out);
    find->out->dlfo_map_start = reinterpret_cast<void*>(low);
    find->out->dlfo_map_end = reinterpret_cast<void*>(high);
    // dlfo_link_map stays null: dl_iterate_phdr does not give it, and the unwinder reads only
    // dlfo_eh_frame.
    if (ehFrame != nullptr) {
        find->out->dlfo_eh_frame = reinterpret_cast<void*>(info->dlpi_addr + ehFrame->p_vaddr);
    }
    return 1;
}
}  // namespace

HALCYON_HIDDEN int __wrap__dl_find_object(void* pc, dl_find_object* out) {
    FindObject find{reinterpret_cast<std::uintptr_t>(pc), out};
    return dl_iterate_phdr(findObjectHolding, &find) == 1 ? 0 : -1;
}
#endif

}  // extern "C"
