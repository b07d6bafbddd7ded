// SPDX-License-Identifier: Apache-2.0
// Open and close of serial ports over real pty pairs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "foreign_lock.h"
#include "pty_pair.h"
#include "serial/serial_port.h"

using namespace halcyon;
using halcyon::testing::countOpenFds;
using halcyon::testing::ForeignLock;
using halcyon::testing::PtyPair;

namespace {

// Result of trying to open `path` for the serial port from a child process.
int openInChild(const std::string& path) {
    // A separate process is needed because locks and the table of open ports can act differently
    // between processes than within one.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The result travels back as an exit code: 0 for an open port, 1 for a refusal (-1) and 2
        // for another failure. _exit skips the exit handlers and buffered output that the child
        // copied from the test process.
        const int rc = openSerialPort(path);
        ::_exit(rc > 0 ? 0 : (rc == -1 ? 1 : 2));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that ended by a signal gives -1, which matches none of the three codes.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(SerialOpen, MissingDeviceGivesMinusErrnoAndLeavesNothingOpen) {
    // Counting descriptors before and after shows whether a failed open left one behind.
    const int before = countOpenFds();
    EXPECT_EQ(openSerialPort("/nonexistent/halcyon-tty"), -ENOENT);
    EXPECT_EQ(countOpenFds(), before);
}

// The system would see the name only up to the NUL: "<pty>\0/no/such/file" would open the pty.
TEST(SerialOpen, NameWithANulInsideNamesNoDevice) {
    PtyPair pty;
    const int before = countOpenFds();
    std::string name = pty.slavePath();
    // The NUL is pushed on its own because std::string keeps it as an ordinary character, while a
    // C string literal would end there.
    name.push_back('\0');
    name.append("/no/such/file");
    EXPECT_EQ(openSerialPort(name), -ENOENT);
    EXPECT_EQ(countOpenFds(), before);
    // A successful open afterwards shows that the refused name left neither a lock nor a record
    // for the pty.
    const int handle = openSerialPort(pty.slavePath());
    EXPECT_GT(handle, 0) << "the device itself stays free";
    closeSerialPort(handle);
}

TEST(SerialOpen, OpenGivesIncreasingPositiveHandlesNewestFirst) {
    PtyPair a, b;
    const int first = openSerialPort(a.slavePath());
    const int second = openSerialPort(b.slavePath());
    ASSERT_GT(first, 0);
    ASSERT_GT(second, first);
    auto handles = allports().handles();
    // The table is shared by the whole process, so the test asks for at least two entries and
    // looks only at the newest ones at the front.
    ASSERT_GE(handles.size(), 2u);
    EXPECT_EQ(handles[0], second);
    EXPECT_EQ(handles[1], first);

    closeSerialPort(first);
    // Closing one port removes only its own entry; the other handle must still be found.
    EXPECT_EQ(allports().find(first), nullptr);
    EXPECT_NE(allports().find(second), nullptr);
    closeSerialPort(second);
}

TEST(SerialOpen, FreshRecordHasEmptyRingAndNoFramingByte) {
    PtyPair pty;
    const int handle = openSerialPort(pty.slavePath());
    ASSERT_GT(handle, 0);
    PortRef port = allports().find(handle);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->ringCount, 0);
    EXPECT_EQ(port->ringSize, 8192);
    EXPECT_EQ(port->framingByte.load(), -1);
    EXPECT_EQ(port->breakCount, 0);
    EXPECT_EQ(port->parityErrCount, 0);
    EXPECT_EQ(port->isOpen.load(), 1);
    const int flags = ::fcntl(port->fd.get(), F_GETFL);
    EXPECT_TRUE(flags & O_NONBLOCK);
    // This reference would keep the record alive past the close, so it is dropped first.
    port.reset();
    closeSerialPort(handle);
}

TEST(SerialOpen, SecondOpenInThisProcessIsRefusedUntilClosed) {
    PtyPair pty;
    const int before = countOpenFds();
    const int handle = openSerialPort(pty.slavePath());
    ASSERT_GT(handle, 0);
    // The baseline is taken with the first port open, so it already includes that port's own
    // descriptors.
    const int whileOpen = countOpenFds();
    EXPECT_EQ(openSerialPort(pty.slavePath()), -1);
    EXPECT_EQ(countOpenFds(), whileOpen) << "the refused attempt's descriptor must be closed";
    closeSerialPort(handle);
    // With no receive loop running, close releases the record and descriptor itself.
    EXPECT_EQ(countOpenFds(), before);
    const int again = openSerialPort(pty.slavePath());
    EXPECT_GT(again, handle) << "handles are never reused";
    closeSerialPort(again);
}

TEST(SerialOpen, OtherProcessIsRefusedWhileOpenAndAllowedAfterClose) {
    PtyPair pty;
    const int handle = openSerialPort(pty.slavePath());
    ASSERT_GT(handle, 0);
    // Code 1 is the refusal itself; any other open failure in the child would give 2 and fail
    // here.
    EXPECT_EQ(openInChild(pty.slavePath()), 1);
    closeSerialPort(handle);
    EXPECT_EQ(openInChild(pty.slavePath()), 0);
}

// Another program's lock of either kind refuses our open, and our descriptor is closed again.
TEST(SerialOpen, ForeignLocksRefuseTheOpen) {
    struct Case {
        const char* name;
        ForeignLock::Kind kind;
    };
    // On Linux the two kinds of lock do not see each other, so an open that tested only one of
    // them would pass one case and fail the other.
    for (const Case& c : {Case{"fcntl/lockf lock", ForeignLock::Kind::Lockf},
                          Case{"flock", ForeignLock::Kind::Flock}}) {
        SCOPED_TRACE(c.name);
        PtyPair pty;
        {
            // The inner block ends the lock's lifetime before the port is opened again below.
            ForeignLock lock(pty.slavePath(), c.kind);
            ASSERT_TRUE(lock.held());
            // Taken after the lock is held, so what the lock itself opened is part of the
            // baseline.
            const int before = countOpenFds();
            EXPECT_EQ(openSerialPort(pty.slavePath()), -1);
            EXPECT_EQ(countOpenFds(), before);
        }
        const int handle = openSerialPort(pty.slavePath());
        EXPECT_GT(handle, 0);
        closeSerialPort(handle);
    }
}

TEST(SerialOpen, SecondCloseOnlyReports) {
    PtyPair pty;
    const int handle = openSerialPort(pty.slavePath());
    ASSERT_GT(handle, 0);
    closeSerialPort(handle);
    ::testing::internal::CaptureStderr();
    // The handle is already gone from the table, so this call must end with the message and touch
    // no record.
    closeSerialPort(handle);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "nativeClose: Cannot find port info\n");
}

TEST(SerialOpen, ThousandCyclesLeaveNoDescriptorBehind) {
    PtyPair pty;
    const int before = countOpenFds();
    for (int i = 0; i < 1000; ++i) {
        const int handle = openSerialPort(pty.slavePath());
        // A leak of one descriptor per cycle could reach the process limit and fail here, before
        // the final count is made.
        ASSERT_GT(handle, 0) << "cycle " << i;
        closeSerialPort(handle);
    }
    EXPECT_EQ(countOpenFds(), before);
}

TEST(SerialOpen, CloseMarksClosedAndRecordLivesWhileInUse) {
    PtyPair pty;
    const int before = countOpenFds();
    const int handle = openSerialPort(pty.slavePath());
    PortRef user = allports().find(handle);  // a thread still inside an operation
    const int whileOpen = countOpenFds();
    closeSerialPort(handle);
    // The flag is cleared although the record lives on; that is how a thread still holding a
    // reference learns of the close.
    EXPECT_EQ(user->isOpen.load(), 0);
    EXPECT_EQ(countOpenFds(), whileOpen) << "released only when the last user leaves";
    // Dropping the last reference destroys the record and with it the descriptors it owns.
    user.reset();
    EXPECT_EQ(countOpenFds(), before);
}
