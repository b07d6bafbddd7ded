// SPDX-License-Identifier: Apache-2.0
// The system-call seam: a hook sees each call's kind first and can fail it with an errno value
// without the call being made; with the hook removed calls go through again.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "os/os.h"

namespace halcyon::os {
namespace {

std::atomic<int> failKind{-1};
std::atomic<int> failError{0};
std::atomic<int> seenOfKind{0};

int failChosenKind(Call kind) noexcept {
    if (static_cast<int>(kind) != failKind.load()) return 0;
    seenOfKind.fetch_add(1);
    return failError.load();
}

class SeamTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe(pipe_), 0);
        seenOfKind = 0;
    }
    void TearDown() override {
        setCallHook(nullptr);
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }
    void failNext(Call kind, int error) {
        failKind = static_cast<int>(kind);
        failError = error;
        seenOfKind = 0;
        setCallHook(failChosenKind);
    }
    int pipe_[2] = {-1, -1};
};

TEST_F(SeamTest, HookFailsTheCallWithoutMakingItAndOnlyItsKind) {
    ASSERT_EQ(os::write(pipe_[1], "ab", 2), 2);
    failNext(Call::Read, EIO);
    char got[2] = {};
    errno = 0;
    EXPECT_EQ(os::read(pipe_[0], got, sizeof got), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(seenOfKind.load(), 1);
    // Other kinds pass: the bytes are still in the pipe, so a poll reports them.
    pollfd probe{pipe_[0], POLLIN, 0};
    EXPECT_EQ(os::poll(&probe, 1, 0), 1);

    EXPECT_EQ(setCallHook(nullptr), &failChosenKind);
    EXPECT_EQ(os::read(pipe_[0], got, sizeof got), 2);
    EXPECT_EQ(std::string(got, 2), "ab");
}

TEST_F(SeamTest, HigherLevelHelpersReportTheInjectedError) {
    failNext(Call::Open, EACCES);
    const OpenResult opened = openSerialDevice("/dev/null");
    EXPECT_FALSE(opened.fd.valid());
    EXPECT_EQ(opened.error, EACCES);

    failNext(Call::OpenDir, ENOENT);
    Directory dir("/");
    EXPECT_FALSE(dir.valid());
    EXPECT_EQ(dir.next(), std::nullopt);

    failNext(Call::Stat, ENOENT);
    struct stat st {};
    EXPECT_FALSE(statPath("/", st));
    EXPECT_EQ(seenOfKind.load(), 1);
}

TEST(ReadFileTest, ReadsToTheEndOrTheLimitAndFailsOnlyToOpen) {
    char path[] = "/tmp/os_seam_test_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::ofstream(path) << std::string(10000, 'x') << "end";
    EXPECT_EQ(readFile(path, 1u << 20).value_or("").size(), 10003u);
    EXPECT_EQ(readFile(path, 5).value_or(""), "xxxxx");
    ::unlink(path);
    EXPECT_EQ(readFile(path, 100), std::nullopt);
}

}  // namespace
}  // namespace halcyon::os
