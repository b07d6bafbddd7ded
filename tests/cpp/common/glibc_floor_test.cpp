// SPDX-License-Identifier: Apache-2.0
// The shared library's stand-ins for glibc symbols newer than its floor
// (native/src/common/glibc_floor.cpp), each against the glibc function it stands in for, on
// this machine's glibc: the same answers, the same errors. Linked into this binary without
// --wrap, so the glibc functions are still reachable here under their own names.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "common/glibc_floor.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The fields of struct stat that the kernel fills (not the padding or the legacy inode field).
void expectSameStat(const struct stat64& want, const struct stat64& got, const std::string& what) {
    // The access time is not compared, because a read by any process between the two calls can
    // move it. EXPECT rather than ASSERT lets one run report each field that differs.
    EXPECT_EQ(want.st_dev, got.st_dev) << what;
    EXPECT_EQ(want.st_ino, got.st_ino) << what;
    EXPECT_EQ(want.st_mode, got.st_mode) << what;
    EXPECT_EQ(want.st_nlink, got.st_nlink) << what;
    EXPECT_EQ(want.st_uid, got.st_uid) << what;
    EXPECT_EQ(want.st_gid, got.st_gid) << what;
    EXPECT_EQ(want.st_rdev, got.st_rdev) << what;
    EXPECT_EQ(want.st_size, got.st_size) << what;
    EXPECT_EQ(want.st_blksize, got.st_blksize) << what;
    EXPECT_EQ(want.st_blocks, got.st_blocks) << what;
    EXPECT_EQ(want.st_mtim.tv_sec, got.st_mtim.tv_sec) << what;
    EXPECT_EQ(want.st_mtim.tv_nsec, got.st_mtim.tv_nsec) << what;
    EXPECT_EQ(want.st_ctim.tv_sec, got.st_ctim.tv_sec) << what;
    EXPECT_EQ(want.st_ctim.tv_nsec, got.st_ctim.tv_nsec) << what;
}

TEST(GlibcFloor, StatFamilyAnswersAsGlibcForFilesDirectoriesLinksDevicesAndMissingPaths) {
    char dir[] = "/tmp/glibc-floor-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/file";
    const std::string link = std::string(dir) + "/link";
    {
        std::FILE* out = std::fopen(file.c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fputs("twelve bytes", out);
        std::fclose(out);
    }
    // The link is what tells the two calls apart: stat64 reports the 12-byte regular file behind
    // it, while lstat64 reports the link itself, whose size is the length of the target path.
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    // The last path is never created, so both sides must fail there with the same errno. The
    // others cover a regular file, a link, a directory, a character device and a link in procfs.
    const std::vector<std::string> paths{
        file, link, dir, "/dev/null", "/proc/self/exe", std::string(dir) + "/none"};
    for (const std::string& path : paths) {
        struct stat64 want {};
        struct stat64 got {};
        // A call that succeeds need not touch errno, so it is cleared before each call; otherwise
        // a value left by an earlier call could make the comparison pass or fail by chance.
        errno = 0;
        int wantResult = stat64(path.c_str(), &want);
        int wantErrno = errno;
        errno = 0;
        EXPECT_EQ(__wrap_stat64(path.c_str(), &got), wantResult) << "stat " << path;
        EXPECT_EQ(errno, wantErrno) << "stat " << path;
        if (wantResult == 0) expectSameStat(want, got, "stat " + path);

        errno = 0;
        wantResult = lstat64(path.c_str(), &want);
        wantErrno = errno;
        errno = 0;
        EXPECT_EQ(__wrap_lstat64(path.c_str(), &got), wantResult) << "lstat " << path;
        EXPECT_EQ(errno, wantErrno) << "lstat " << path;
        if (wantResult == 0) expectSameStat(want, got, "lstat " + path);

        // The missing path cannot be opened and gets no fstat comparison; its descriptor case is
        // covered by the -1 below.
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ASSERT_EQ(fstat64(fd, &want), 0);
            EXPECT_EQ(__wrap_fstat64(fd, &got), 0) << "fstat " << path;
            expectSameStat(want, got, "fstat " + path);
            close(fd);
        }
    }
    // No descriptor is ever -1, so the expected result and errno are written out here instead of
    // being taken from a glibc call.
    struct stat64 got {};
    errno = 0;
    EXPECT_EQ(__wrap_fstat64(-1, &got), -1);
    EXPECT_EQ(errno, EBADF);
    // The link and the file go first, since rmdir removes only an empty directory.
    unlink(link.c_str());
    unlink(file.c_str());
    rmdir(dir);
}

TEST(GlibcFloor, DlFunctionsFindWhatGlibcFinds) {
    void* handle = __wrap_dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    void* own = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
    ASSERT_EQ(own, handle);
    void* cosine = __wrap_dlsym(handle, "cos");
    ASSERT_NE(cosine, nullptr);
    EXPECT_EQ(cosine, dlsym(own, "cos"));
    // The cosine of 0 is exactly 1, so the comparison needs no tolerance. Calling through the
    // pointer shows that it is usable code and not merely an equal address.
    EXPECT_EQ(reinterpret_cast<double (*)(double)>(cosine)(0.0), 1.0);
    EXPECT_EQ(__wrap_dlsym(handle, "no_such_symbol_here"), nullptr);
    // dlerror hands out the pending message and clears it, so the later check after the failed
    // dlopen cannot be satisfied by this one.
    EXPECT_NE(dlerror(), nullptr);
    // The library was opened twice, once through each function, and each open holds a reference;
    // the two closes give both back.
    EXPECT_EQ(__wrap_dlclose(handle), 0);
    EXPECT_EQ(dlclose(own), 0);
    EXPECT_EQ(__wrap_dlopen("libno-such-library.so.9", RTLD_NOW), nullptr);
    EXPECT_NE(dlerror(), nullptr);
}

// pthread_once takes a plain function without an argument, so the count of its runs has to live
// outside the test body.
int onceRuns = 0;
void runOnce() {
    ++onceRuns;
}
// Written by the thread that ends and read only after it is joined, so a plain int is enough.
int keyDestructorRuns = 0;

TEST(GlibcFloor, PthreadFunctionsWorkAsGlibcs) {
    pthread_once_t once = PTHREAD_ONCE_INIT;
    EXPECT_EQ(__wrap_pthread_once(&once, runOnce), 0);
    // The second call must also return 0 but leave the function alone, so the counter stays at 1.
    EXPECT_EQ(__wrap_pthread_once(&once, runOnce), 0);
    EXPECT_EQ(onceRuns, 1);

    pthread_condattr_t attr;
    ASSERT_EQ(pthread_condattr_init(&attr), 0);
    EXPECT_EQ(__wrap_pthread_condattr_setclock(&attr, CLOCK_MONOTONIC), 0);
    // Starts at a different clock from the one set above, so CLOCK_MONOTONIC can only have come
    // from the attribute.
    clockid_t clock = CLOCK_REALTIME;
    EXPECT_EQ(pthread_condattr_getclock(&attr, &clock), 0);
    EXPECT_EQ(clock, CLOCK_MONOTONIC);
    // Condition variables cannot wait on a CPU-time clock; the refusal comes back as the return
    // value, not through errno.
    EXPECT_EQ(__wrap_pthread_condattr_setclock(&attr, CLOCK_PROCESS_CPUTIME_ID), EINVAL);
    pthread_condattr_destroy(&attr);

    pthread_key_t key;
    ASSERT_EQ(__wrap___pthread_key_create(&key, [](void*) { ++keyDestructorRuns; }), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void* k) -> void* {
                      // A key's destructor runs at thread exit only if the thread's value is not
                      // null. The key's own address serves as such a value.
                      pthread_setspecific(*static_cast<pthread_key_t*>(k), k);
                      return nullptr;
                  },
                  &key),
              0);
    // The join returns after the thread has run its key destructors, which makes the count final.
    // The key must stay alive until then, because deleting it would cancel the destructor.
    pthread_join(thread, nullptr);
    EXPECT_EQ(keyDestructorRuns, 1);
    pthread_key_delete(key);
}

TEST(GlibcFloor, SingleThreadedFlagAlwaysSaysMoreThanOne) {
    // In glibc a nonzero flag promises that the process has a single thread, which lets callers
    // skip atomic operations. Zero makes no such promise and so holds for any number of threads.
    EXPECT_EQ(__wrap___libc_single_threaded, 0);
}

#ifdef HALCYON_GLIBC_FIND_OBJECT
// Addresses at the edges and in the middle of every loaded object's segments, and some held by
// no object: the stand-in finds what glibc's _dl_find_object finds, with the same
// .eh_frame_hdr (the one field the unwinder reads), and a mapping that holds the address.
// (glibc's own mapping bounds are rounded differently for the main program and the others.)
TEST(GlibcFloor, FindObjectAnswersAsGlibcForEveryLoadedObject) {
    std::vector<std::uintptr_t> addresses;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* out = static_cast<std::vector<std::uintptr_t>*>(data);
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& header = info->dlpi_phdr[i];
                if (header.p_type != PT_LOAD || header.p_memsz == 0) continue;
                // Program headers hold addresses relative to the object's load address. For a
                // segment at 0x1000 with size 0x800 the three probes are 0x1000, 0x1400 and
                // 0x17ff, the last byte still inside.
                std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
                out->push_back(start);
                out->push_back(start + header.p_memsz / 2);
                out->push_back(start + header.p_memsz - 1);
            }
            return 0;
        },
        &addresses);
    addresses.push_back(reinterpret_cast<std::uintptr_t>(&runOnce));
    addresses.push_back(reinterpret_cast<std::uintptr_t>(&strerror));  // in libc
    // Two addresses at the very bottom of the address space, where no object is loaded, exercise
    // the not-found result.
    addresses.push_back(0);
    addresses.push_back(16);
    ASSERT_GT(addresses.size(), 10u);
    int found = 0;
    for (std::uintptr_t address : addresses) {
        dl_find_object want{};
        dl_find_object got{};
        void* pc = reinterpret_cast<void*>(address);
        int wantResult = _dl_find_object(pc, &want);
        ASSERT_EQ(__wrap__dl_find_object(pc, &got), wantResult) << std::hex << address;
        // When glibc finds nothing there is no filled struct to compare; the equal return value is
        // the whole check.
        if (wantResult != 0) continue;
        ++found;
        EXPECT_EQ(got.dlfo_eh_frame, want.dlfo_eh_frame) << std::hex << address;
        // The mapping is half open: the start may equal the address, the end must lie beyond it.
        EXPECT_LE(reinterpret_cast<std::uintptr_t>(got.dlfo_map_start), address)
            << std::hex << address;
        EXPECT_GT(reinterpret_cast<std::uintptr_t>(got.dlfo_map_end), address)
            << std::hex << address;
    }
    // Without this the loop would also pass if both functions found nothing at any address.
    EXPECT_GT(found, 10);
}
#endif

}  // namespace
