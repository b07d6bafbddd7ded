// SPDX-License-Identifier: Apache-2.0
// Parallel port rules against the fake driver (real files stand in as devices), and the Linux
// driver on a pty, which has no lp driver behind it.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "fake_parallel_driver.h"
#include "foreign_lock.h"
#include "parallel/parallel_port.h"
#include "pty_pair.h"

namespace halcyon::testing {
// Checks what the parallel port functions return, which driver requests they issue and in what
// order, and that no descriptor stays open. Most tests run over a FakeParallelDevice, which
// records requests and gives the answers a test sets, while FakePortObject plays the Java side.
// The fixture remembers the descriptors it opened and closes the rest in TearDown. Opening a BPP
// port issues requests itself, so tests of later calls clear the record first, mostly through
// openPort. The last tests use the Linux driver on a pty. PrintTo sits in the enum's namespace so
// that GoogleTest finds it and prints request names.
void PrintTo(ParallelRequest request, std::ostream* out) {
    *out << requestName(request);
}
}  // namespace halcyon::testing

using namespace halcyon;
using halcyon::testing::FakeParallelDevice;
using halcyon::testing::ForeignLock;
using halcyon::testing::ParallelRequest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using Request = ParallelRequest;

// The Java port object: records what the port tells it.
class FakePortObject : public ParallelPortObject {
public:
    // The throw comes first, so an abandoned call leaves neither a record nor a changed type.
    // recordedTypes logs the call even when keepsDeviceType is false and the type itself is
    // dropped.
    void setDeviceType(int type) override {
        if (throwOnSetDeviceType) throw std::runtime_error("setDeviceType threw");
        recordedTypes.push_back(type);
        if (keepsDeviceType) deviceType = type;
    }
    int getDeviceType() override {
        if (throwOnGetDeviceType) throw std::runtime_error("getDeviceType threw");
        return deviceType;
    }
    void raiseWriteError() override { ++writeErrors; }

    // A history of the types reported, which tests clear between cases; deviceType holds the
    // current answer to getDeviceType.
    std::vector<int> recordedTypes;
    int deviceType = 0;
    bool keepsDeviceType = true;  // false: an object without getDeviceType (always 0)
    // Counts the events, so that a test can tell one from several and not just whether one came.
    int writeErrors = 0;
    bool throwOnSetDeviceType = false;
    bool throwOnGetDeviceType = false;
};

// Descriptors of this process that refer to `path`.
int descriptorsOn(const std::string& path) {
    // Every entry in /proc/self/fd is a link to the open file, and its target is compared as text,
    // so path must be absolute and free of symbolic links. The error_code overload yields an empty
    // path for a descriptor that has vanished, where the other would throw.
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == path) ++count;
    }
    return count;
}

class ParallelPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/halcyon-parallel-XXXXXX";
        // mkdtemp fills in the name in place, so pattern is copied to dir_ afterwards.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // Calls closeParallelPort directly, because the fixture's close() erases from opened_ and
        // would upset this loop. The object must not be set to throw from getDeviceType while
        // ports are still open here.
        for (int fd : opened_) closeParallelPort(fd, object);
        std::filesystem::remove_all(dir_);
    }

    // A regular file standing in as the device.
    std::string makeDevice(const std::string& name) {
        const std::string path = dir_ + "/" + name;
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        // An EXPECT, because ASSERT returns without a value and cannot be used in a function that
        // returns a string.
        EXPECT_GE(fd, 0);
        ::close(fd);
        return path;
    }

    int open(const std::string& path) {
        const int fd = openParallelPort(path, object, device->factory());
        // The failure codes are negative, so they are returned to the test but never queued for
        // closing.
        if (fd >= 0) opened_.push_back(fd);
        return fd;
    }

    void close(int fd) {
        // The number is forgotten before the close, so that a close that throws is not repeated in
        // TearDown, where the number might already belong to another port.
        std::erase(opened_, fd);
        closeParallelPort(fd, object);
    }

    // Opens a fresh device of the given type and forgets the open's own requests.
    int openPort(int type) {
        // The port derives its type from the file name, so the name is what selects BPP or ECP
        // here.
        const int fd = open(makeDevice(type == kDeviceTypeBpp ? "bpp0" : "ecpp0"));
        EXPECT_GE(fd, 0);
        device->requests.clear();
        device->writtenParams.clear();
        return fd;
    }

    // One device serves the opens of a test, so its requests add up over several opens until the
    // test clears them.
    std::shared_ptr<FakeParallelDevice> device = std::make_shared<FakeParallelDevice>();
    FakePortObject object;
    std::string dir_;

private:
    std::vector<int> opened_;
};

// The eight values differ from one another, so a swapped or overwritten field shows up when whole
// records are compared.
const TransferParams kDistinctParams = {11, 12, 13, 14, 15, 16, 17, 18};

TEST_F(ParallelPortTest, BppOpenSetsWriteHandshakeAndTimeoutAndCloseClearsTheTimeout) {
    device->transferParams = kDistinctParams;
    const std::string path = makeDevice("bpp0");
    const int fd = open(path);
    ASSERT_GE(fd, 0);
    EXPECT_THAT(object.recordedTypes, ElementsAre(kDeviceTypeBpp));
    // The parameters are read before they are written: open changes two fields and has to carry
    // the others over unchanged.
    EXPECT_THAT(device->requests,
                ElementsAre(Request::ReadTransferParams, Request::WriteTransferParams));
    // Starting from the original values, this expects the handshake to go from its old value to 3,
    // the write timeout to 2, and the other six fields to stay.
    TransferParams afterOpen = kDistinctParams;
    afterOpen.writeHandshake = 3;
    afterOpen.writeTimeout = 2;
    EXPECT_EQ(device->transferParams, afterOpen);
    EXPECT_EQ(descriptorsOn(path), 1);

    close(fd);
    TransferParams afterClose = afterOpen;
    // Close sets just the write timeout back to 0; the handshake of 3 remains.
    afterClose.writeTimeout = 0;
    EXPECT_EQ(device->transferParams, afterClose);
    // One write comes from open and one from close. The record still holds both because this test
    // calls open() and not openPort().
    EXPECT_EQ(device->count(Request::WriteTransferParams), 2u);
    EXPECT_EQ(descriptorsOn(path), 0);
}

TEST_F(ParallelPortTest, EcpOpenAndCloseIssueNoDriverRequests) {
    const std::string path = makeDevice("ecpp0");
    const int fd = open(path);
    ASSERT_GE(fd, 0);
    EXPECT_THAT(object.recordedTypes, ElementsAre(kDeviceTypeEcp));
    close(fd);
    // Checked after the close, so it covers both the open and the close.
    EXPECT_THAT(device->requests, IsEmpty());
    EXPECT_EQ(descriptorsOn(path), 0);
}

// The type comes from the name alone: "bpp0" anywhere in it.
TEST_F(ParallelPortTest, DeviceTypeFollowsTheName) {
    struct Case {
        const char* name;
        int type;
    };
    // The match is case-sensitive and needs the whole "bpp0": "BPP0" and "bpp1" both come out as
    // ECP.
    for (const Case& c : {Case{"bpp0", kDeviceTypeBpp}, Case{"printer-bpp0-usb", kDeviceTypeBpp},
                          Case{"bpp1", kDeviceTypeEcp}, Case{"BPP0", kDeviceTypeEcp},
                          Case{"ecpp0", kDeviceTypeEcp}}) {
        SCOPED_TRACE(c.name);
        // The history grows with every open, so without this the second case would see two
        // entries.
        object.recordedTypes.clear();
        const int fd = open(makeDevice(c.name));
        ASSERT_GE(fd, 0);
        EXPECT_THAT(object.recordedTypes, ElementsAre(c.type));
        close(fd);
    }
}

TEST_F(ParallelPortTest, OpenOfAMissingOrUnopenableDeviceGivesMinusTwoAndRecordsNothing) {
    ::mkdir((dir_ + "/bpp0-dir").c_str(), 0700);
    // A directory cannot be opened for writing even by root, so this case does not depend on who
    // runs the test, as one with permission bits would.
    for (const std::string& path : {dir_ + "/bpp0-missing", dir_ + "/bpp0-dir"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(open(path), kParallelOpenFailed);
        // Both names contain "bpp0", yet no type is recorded: the object is told after the device
        // has been opened, not before.
        EXPECT_THAT(object.recordedTypes, IsEmpty());
        EXPECT_EQ(descriptorsOn(path), 0);
    }
    EXPECT_THAT(device->requests, IsEmpty());
}

// Another process holds a lock of either kind: -1, the type is recorded all the same (it is
// recorded before the lock is tried), and the descriptor is closed again.
TEST_F(ParallelPortTest, DeviceLockedByAnotherProcessGivesMinusOne) {
    struct Case {
        const char* name;
        ForeignLock::Kind kind;
    };
    // On Linux, lockf and flock locks on a local file do not see each other, so the port has to
    // notice both kinds.
    for (const Case& c :
         {Case{"lockf", ForeignLock::Kind::Lockf}, Case{"flock", ForeignLock::Kind::Flock}}) {
        SCOPED_TRACE(c.name);
        const std::string path = makeDevice(std::string("bpp0-") + c.name);
        {
            ForeignLock lock(path, c.kind);
            ASSERT_TRUE(lock.held());

            object.recordedTypes.clear();
            EXPECT_EQ(open(path), kParallelOpenBusy);
            EXPECT_THAT(object.recordedTypes, ElementsAre(kDeviceTypeBpp));
            EXPECT_EQ(descriptorsOn(path), 0);
            // A port that is refused for its lock must not touch the device's settings, since
            // another process is using it.
            EXPECT_THAT(device->requests, IsEmpty());
        }
        const int fd = open(path);
        EXPECT_GE(fd, 0) << "the lock is free once the other process is gone";
        close(fd);
        // The successful open and close above issued BPP requests, which would spoil the empty
        // check in the next round.
        device->requests.clear();
    }
}

TEST_F(ParallelPortTest, ASecondOpenInThisProcessIsRefused) {
    const std::string path = makeDevice("ecpp0");
    const int fd = open(path);
    ASSERT_GE(fd, 0);
    // A lockf lock belongs to the process and would not by itself stop a second open from the same
    // process, so this needs a check of its own.
    EXPECT_EQ(open(path), kParallelOpenBusy);
    // The descriptor of the first open is the one left; the refused open has closed its own.
    EXPECT_EQ(descriptorsOn(path), 1);
    close(fd);
}

TEST_F(ParallelPortTest, SetTimeoutChangesOnlyTheReadTimeoutOfABppPort) {
    device->transferParams = kDistinctParams;
    const int fd = openPort(kDeviceTypeBpp);
    setParallelTimeout(fd, 9, object);
    EXPECT_THAT(device->requests,
                ElementsAre(Request::ReadTransferParams, Request::WriteTransferParams));
    // The handshake of 3 and write timeout of 2 come from the open, the read timeout of 9 from the
    // call under test.
    TransferParams expected = kDistinctParams;
    expected.writeHandshake = 3;
    expected.writeTimeout = 2;
    expected.readTimeout = 9;
    EXPECT_EQ(device->transferParams, expected);
}

// An ECP port, and a BPP port whose object cannot tell its type, issue nothing.
TEST_F(ParallelPortTest, SetTimeoutOnANonBppPortIssuesNothing) {
    for (bool objectKeepsType : {true, false}) {
        SCOPED_TRACE(objectKeepsType ? "ECP port" : "object without getDeviceType");
        object.keepsDeviceType = objectKeepsType;
        // deviceType still holds ECP from the first round. Left there, the second round would test
        // an ECP answer again and not an unknown type.
        object.deviceType = 0;
        const int fd = openPort(objectKeepsType ? kDeviceTypeEcp : kDeviceTypeBpp);
        setParallelTimeout(fd, 9, object);
        close(fd);
        // Also covers the close: when the object cannot name the type, a BPP port is closed
        // without clearing its timeout.
        EXPECT_THAT(device->requests, IsEmpty());
    }
}

// A failed read leaves no record to write back: writing one would overwrite the port's settings.
TEST_F(ParallelPortTest, RefusedParameterReadWritesNothingBack) {
    device->refuseTransferParams = true;
    // Uses open() and not openPort(), which would clear the open's own request from the record.
    const int fd = open(makeDevice("bpp0"));
    ASSERT_GE(fd, 0);
    setParallelTimeout(fd, 9, object);
    close(fd);
    // The three reads come from open, setParallelTimeout and close, one each. A refusal does not
    // make any of them fail, and none goes on to write.
    EXPECT_THAT(device->requests,
                ElementsAre(Request::ReadTransferParams, Request::ReadTransferParams,
                            Request::ReadTransferParams));
    EXPECT_THAT(device->writtenParams, IsEmpty());
}

TEST_F(ParallelPortTest, WholeWriteReturnsTheLengthWithoutAnEvent) {
    struct Case {
        int type;
        std::vector<Request> requests;
    };
    // A BPP port reads the output pins between the readiness test and the error status; an ECP
    // port goes without that step.
    for (const Case& c :
         {Case{kDeviceTypeBpp,
               {Request::TestReady, Request::ReadOutputPins, Request::ReadErrorStatus,
                Request::Transfer}},
          Case{kDeviceTypeEcp,
               {Request::TestReady, Request::ReadErrorStatus, Request::Transfer}}}) {
        SCOPED_TRACE(c.type);
        // openPort clears the requests but not the bytes transferred, so the second round would
        // otherwise see both writes.
        device->transferred.clear();
        const int fd = openPort(c.type);
        const std::string bytes = "0123456789";
        EXPECT_EQ(writeParallel(fd, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                bytes.size(), object),
                  10);
        EXPECT_EQ(device->transferred, bytes);
        EXPECT_EQ(device->requests, c.requests);
        EXPECT_EQ(object.writeErrors, 0);
        close(fd);
    }
}

TEST_F(ParallelPortTest, ShortWriteReturnsTheCountAndRaisesTheEventOnce) {
    const int fd = openPort(kDeviceTypeBpp);
    std::vector<std::uint8_t> bytes(100);
    // The bytes count up from 0, so comparing the first 60 also shows that the right part of the
    // buffer was sent.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    device->transferLimit = 60;
    // The device takes 60 of the 100 bytes. The caller gets that count back and has to send the
    // other 40 itself.
    EXPECT_EQ(writeParallel(fd, bytes.data(), bytes.size(), object), 60);
    EXPECT_EQ(object.writeErrors, 1);
    EXPECT_EQ(device->transferred, std::string(bytes.begin(), bytes.begin() + 60));
    EXPECT_EQ(device->count(Request::Transfer), 1u) << "the port writes once, it does not retry";
}

TEST_F(ParallelPortTest, FailedWriteReturnsMinusOneAndRaisesTheEvent) {
    const int fd = openPort(kDeviceTypeEcp);
    // A failed transfer gives -1, unlike a short one, which gives its count; both raise the event
    // once.
    device->failTransfer = true;
    const std::uint8_t byte = 'x';
    EXPECT_EQ(writeParallel(fd, &byte, 1, object), -1);
    EXPECT_EQ(object.writeErrors, 1);
}

TEST_F(ParallelPortTest, EmptyWriteIsWholeAndRaisesNoEvent) {
    const int fd = openPort(kDeviceTypeEcp);
    // A write is short when fewer bytes go out than were asked for. With 0 of 0 nothing is
    // missing, even though the device accepts nothing.
    device->transferLimit = 0;
    EXPECT_EQ(writeParallel(fd, nullptr, 0, object), 0);
    EXPECT_EQ(object.writeErrors, 0);
}

// A ready printer answers from the readiness test alone: selected, nothing else.
TEST_F(ParallelPortTest, StatusOfAReadyPrinter) {
    const int fd = openPort(kDeviceTypeBpp);
    device->ready = true;
    device->errorStatus.pinStatus = 0xFF;  // never consulted
    struct Case {
        int code;
        int expected;
    };
    // The last four codes show that numbers without a meaning here give 0 and do not throw.
    for (const Case& c :
         {Case{kStatusPaperOut, 0}, Case{kStatusBusy, 0}, Case{kStatusSelected, 1},
          Case{kStatusError, 0}, Case{3, 0}, Case{32, 0}, Case{0, 0}, Case{-1, 0}}) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(parallelStatusFlag(fd, c.code, object), c.expected);
    }
    // With a ready printer the error status is not read at all, so the 0xFF set above cannot show
    // through.
    EXPECT_EQ(device->count(Request::ReadErrorStatus), 0u);
}

// A printer that is not ready: each code reads its own pin-status bit.
TEST_F(ParallelPortTest, StatusOfAPrinterThatIsNotReadyFollowsThePinBits) {
    const int fd = openPort(kDeviceTypeEcp);
    device->ready = false;
    struct Case {
        std::uint8_t pins;
        int paperOut, busy, selected, error;
    };
    for (const Case& c : {
             // Selected is the inverse of its pin: with no bits set the printer counts as
             // selected, while the other three answers are 0. With 0xFF the answers are 1, 1, 0,
             // 1. The last case sets just the bits outside the four masks, which must change
             // nothing; its cast is needed because ~ yields an int.
             Case{0x00, 0, 0, 1, 0},
             Case{kPinPaperEmpty, 1, 0, 1, 0},
             Case{kPinBusy, 0, 1, 1, 0},
             Case{kPinNotSelected, 0, 0, 0, 0},
             Case{kPinPrinterError, 0, 0, 1, 1},
             Case{0xFF, 1, 1, 0, 1},
             Case{static_cast<std::uint8_t>(
                      ~(kPinPaperEmpty | kPinBusy | kPinNotSelected | kPinPrinterError)),
                  0, 0, 1, 0},
         }) {
        SCOPED_TRACE(static_cast<int>(c.pins));
        device->errorStatus.pinStatus = c.pins;
        EXPECT_EQ(parallelStatusFlag(fd, kStatusPaperOut, object), c.paperOut);
        EXPECT_EQ(parallelStatusFlag(fd, kStatusBusy, object), c.busy);
        EXPECT_EQ(parallelStatusFlag(fd, kStatusSelected, object), c.selected);
        EXPECT_EQ(parallelStatusFlag(fd, kStatusError, object), c.error);
        // An unassigned code gives 0 whatever the pins say, even in the 0xFF case.
        EXPECT_EQ(parallelStatusFlag(fd, 64, object), 0);
    }
}

// Code 8 reads only the timeout flag, whether or not the printer is ready.
TEST_F(ParallelPortTest, TimedOutFollowsTheTimeoutFlag) {
    const int fd = openPort(kDeviceTypeBpp);
    struct Case {
        bool ready;
        std::uint8_t flag;
        int expected;
    };
    // Flag 2 gives 0, so a nonzero flag alone does not count as a timeout.
    for (const Case& c : {Case{true, 1, 1}, Case{false, 1, 1}, Case{true, 0, 0}, Case{false, 0, 0},
                          Case{false, 2, 0}}) {
        SCOPED_TRACE(::testing::Message() << "ready " << c.ready << " flag " << int{c.flag});
        device->ready = c.ready;
        device->errorStatus.timedOut = c.flag;
        // Cleared for each case so that the exact list below shows one status read and no
        // readiness test.
        device->requests.clear();
        EXPECT_EQ(parallelStatusFlag(fd, kStatusTimedOut, object), c.expected);
        EXPECT_THAT(device->requests, ElementsAre(Request::ReadErrorStatus));
    }
}

TEST_F(ParallelPortTest, StatusWithoutTheErrorStatusThrowsItsMessage) {
    const int fd = openPort(kDeviceTypeBpp);
    device->refuseErrorStatus = true;
    struct Case {
        int code;
        bool ready;
        const char* message;  // null: no exception
        int expected;
    };
    // Code kStatusTimedOut needs the error status even from a ready printer and has its own
    // message. The other codes need it when the printer is not ready; 77 throws as well, although
    // its answer would have been 0. The last case succeeds because readiness alone answers it.
    for (const Case& c :
         {Case{kStatusTimedOut, true, "Cannot set params", 0},
          Case{kStatusPaperOut, false, "Cannot get error", 0},
          Case{kStatusSelected, false, "Cannot get error", 0},
          Case{77, false, "Cannot get error", 0}, Case{kStatusSelected, true, nullptr, 1}}) {
        SCOPED_TRACE(c.code);
        device->ready = c.ready;
        if (c.message == nullptr) {
            EXPECT_EQ(parallelStatusFlag(fd, c.code, object), c.expected);
            continue;
        }
        try {
            parallelStatusFlag(fd, c.code, object);
            // Reached when the call returns normally; without it a missing exception would pass
            // unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const ParallelPortError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST_F(ParallelPortTest, StatusQueryStoresTheObjectsDeviceType) {
    const int fd = openPort(kDeviceTypeEcp);
    // Set behind the port's back to a value the open did not report, so finding 5 afterwards shows
    // that the query asks the object again and does not reuse the type from the open.
    object.deviceType = 5;
    parallelStatusFlag(fd, kStatusSelected, object);
    EXPECT_EQ(lastStatusDeviceType(), 5);
    object.deviceType = kDeviceTypeEcp;
    parallelStatusFlag(fd, kStatusSelected, object);
    EXPECT_EQ(lastStatusDeviceType(), kDeviceTypeEcp);
}

TEST_F(ParallelPortTest, AvailableFollowsPollAndTheWaitingCount) {
    const int fd = openPort(kDeviceTypeEcp);
    struct Case {
        const char* name;
        short events;
        std::optional<int> waiting;
        int expected;
        bool asksCount;
    };
    for (const Case& c : {
             // The count is asked for when POLLRDNORM is reported with POLLIN; POLLIN alone gives
             // 0. Input reported with a count of 0 still gives 1, while an unknown count gives 0.
             Case{"nothing waiting", 0, 5, 0, false},
             Case{"POLLIN without POLLRDNORM", POLLIN, 5, 0, false},
             Case{"five bytes", POLLIN | POLLRDNORM, 5, 5, true},
             Case{"zero-length input", POLLIN | POLLRDNORM, 0, 1, true},
             Case{"count unknown", POLLIN | POLLRDNORM, std::nullopt, 0, true},
             Case{"hang-up only", POLLHUP, 5, 0, false},
         }) {
        SCOPED_TRACE(c.name);
        device->inputEvents = c.events;
        device->waitingBytes = c.waiting;
        device->requests.clear();
        device->polledEvents.clear();
        ::testing::internal::CaptureStdout();
        const int result = parallelAvailable(fd);
        // Ends the capture before the checks run, so that their failure messages reach the real
        // output.
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.expected);
        EXPECT_THAT(device->polledEvents, ElementsAre(POLLIN | POLLPRI | POLLRDNORM));
        EXPECT_EQ(device->count(Request::BytesWaiting), c.asksCount ? 1u : 0u);
        // The events print in hexadecimal: on Linux POLLIN is 0x1 and POLLRDNORM 0x40, so the
        // "five bytes" case prints "avail 41".
        char line[80];
        std::snprintf(line, sizeof line, "available says avail %x, on port %d\n",
                      static_cast<unsigned>(c.events), fd);
        EXPECT_EQ(out, line);
    }
}

TEST_F(ParallelPortTest, AvailableOnAFailingPollThrowsAndPrintsNothing) {
    const int fd = openPort(kDeviceTypeEcp);
    device->failPoll = true;
    ::testing::internal::CaptureStdout();
    try {
        parallelAvailable(fd);
        ADD_FAILURE() << "no exception";
    } catch (const ParallelPortError& e) {
        EXPECT_STREQ(e.what(), "Error getting status (TIOCMGET) in ioctl(JNI)");
    }
    // The line is printed after a successful poll, so a failing one leaves the output empty. This
    // call also ends the capture, which has to happen on every way out of the try block.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(device->count(Request::BytesWaiting), 0u);
}

// A handle that open did not return, or one already closed, never reaches a descriptor: the
// number may belong to another file of the process by now.
TEST_F(ParallelPortTest, UnknownOrClosedHandlesReachNoDescriptor) {
    const std::string other = makeDevice("other-file");
    // Opened without the port's knowledge: a valid descriptor, but not a handle the port gave out.
    const int foreign = ::open(other.c_str(), O_RDWR);
    ASSERT_GE(foreign, 0);
    const int port = openPort(kDeviceTypeBpp);
    close(port);
    // Drops the requests of the open and close above, so the empty check at the end covers the
    // stray calls alone.
    device->requests.clear();
    const std::uint8_t byte = 'x';
    for (int fd : {foreign, port, -1, INT_MAX}) {
        SCOPED_TRACE(fd);
        EXPECT_THROW(writeParallel(fd, &byte, 1, object), ParallelPortError);
        EXPECT_THROW(parallelStatusFlag(fd, kStatusSelected, object), ParallelPortError);
        EXPECT_THROW(parallelAvailable(fd), ParallelPortError);
        EXPECT_THROW(setParallelTimeout(fd, 1, object), ParallelPortError);
        // Unlike the four calls above, closing an unknown handle is silently ignored; an exception
        // here would fail the test.
        closeParallelPort(fd, object);
    }
    EXPECT_EQ(descriptorsOn(other), 1) << "close left the foreign descriptor alone";
    // The size stays 0 because the byte given to writeParallel did not reach the foreign file.
    EXPECT_EQ(std::filesystem::file_size(other), 0u);
    EXPECT_THAT(device->requests, IsEmpty());
    ::close(foreign);
}

// The object may abandon a call (Java code it ran threw): nothing stays open.
TEST_F(ParallelPortTest, AbandonedCallsLeaveNoDescriptorOpen) {
    const std::string path = makeDevice("bpp0");
    object.throwOnSetDeviceType = true;
    // By the time the object is told the type the device is already open, so the exception has to
    // release the descriptor on its way out.
    EXPECT_THROW(open(path), std::runtime_error);
    EXPECT_EQ(descriptorsOn(path), 0);
    object.throwOnSetDeviceType = false;

    const int fd = open(path);
    ASSERT_GE(fd, 0) << "the abandoned open left no lock behind";
    object.throwOnGetDeviceType = true;
    // Close asks the object for its type, which is where this throws; the descriptor must be
    // closed all the same. The fixture has already forgotten the number, so TearDown does not
    // close it again.
    EXPECT_THROW(close(fd), std::runtime_error);
    EXPECT_EQ(descriptorsOn(path), 0);
    object.throwOnGetDeviceType = false;
}

// The Linux driver on a device without the lp driver behind it: status requests are refused,
// the kept transfer parameters stay as they were, and data moves as on any file.
TEST(LinuxParallelDriver, OnAPtyStatusIsRefusedAndDataMoves) {
    halcyon::testing::PtyPair pty;
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal.
    const int fd = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    {
        // The driver works on a descriptor that the test owns, so the inner block ends its life
        // before the descriptor is closed.
        auto driver = makeLinuxParallelDriver(fd);
        ErrorStatus status;
        OutputPins pins;
        EXPECT_FALSE(driver->testReady());
        EXPECT_FALSE(driver->readErrorStatus(status));
        EXPECT_FALSE(driver->readOutputPins(pins));

        TransferParams params;
        // Reading succeeds even without lp, because the driver answers from the parameters it
        // keeps.
        ASSERT_TRUE(driver->readTransferParams(params));
        EXPECT_EQ(params.writeTimeout, 60) << "lp's own default";
        TransferParams changed = params;
        changed.writeTimeout = 2;
        changed.writeHandshake = 3;
        EXPECT_FALSE(driver->writeTransferParams(changed)) << "no lp driver takes the timeout";
        TransferParams after;
        ASSERT_TRUE(driver->readTransferParams(after));
        // A refused write must not alter the kept record, or later reads would report a timeout
        // that was never in force.
        EXPECT_EQ(after, params);

        // Has no newline, which a terminal's output processing could expand to two characters and
        // so change the count.
        const std::string bytes = "to the printer";
        EXPECT_EQ(
            driver->transfer(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
        EXPECT_EQ(pty.readExactly(bytes.size()), bytes);

        short events = 0;
        EXPECT_EQ(driver->pollInput(POLLIN | POLLPRI | POLLRDNORM, events), 0);
        pty.writeAll("abc");
        struct pollfd wait = {fd, POLLIN, 0};
        ASSERT_EQ(::poll(&wait, 1, 5000), 1);  // the pty hands input over asynchronously
        EXPECT_EQ(driver->pollInput(POLLIN | POLLPRI | POLLRDNORM, events), 1);
        // POLLPRI was asked for but is not reported, since the pty has ordinary input and nothing
        // urgent.
        EXPECT_EQ(events, POLLIN | POLLRDNORM);
        EXPECT_EQ(driver->bytesWaiting(), 3);
    }
    ::close(fd);
}

// The system would see the name only up to the NUL: "<pty>\0/no/such/file" would open the pty.
TEST(ParallelPortOnLinux, NameWithANulInsideNamesNoDevice) {
    halcyon::testing::PtyPair pty;
    FakePortObject object;
    const int before = halcyon::testing::countOpenFds();
    // The explicit length of 14 is needed: without it the string would end at its leading NUL, and
    // the plain pty path would be opened.
    EXPECT_EQ(openParallelPort(pty.slavePath() + std::string("\0/no/such/file", 14), object),
              kParallelOpenFailed);
    EXPECT_EQ(halcyon::testing::countOpenFds(), before);
}

// The port over the Linux driver on a device without lp: the status messages of a missing
// driver, and the input count of a pty.
TEST(ParallelPortOnLinux, StatusWithoutTheDriverThrowsAndAvailableCountsInput) {
    halcyon::testing::PtyPair pty;
    FakePortObject object;
    // No factory is passed, so the port uses its default driver and not the fake one.
    const int fd = openParallelPort(pty.slavePath(), object);
    ASSERT_GE(fd, 0);
    struct Case {
        int code;
        const char* message;
    };
    for (const Case& c :
         {Case{kStatusTimedOut, "Cannot set params"}, Case{kStatusPaperOut, "Cannot get error"},
          Case{kStatusSelected, "Cannot get error"}}) {
        try {
            parallelStatusFlag(fd, c.code, object);
            ADD_FAILURE() << "no exception for code " << c.code;
        } catch (const ParallelPortError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    pty.writeAll("hello");
    struct pollfd wait = {fd, POLLIN, 0};
    // Waits until the bytes can be read, because parallelAvailable does not wait and could
    // otherwise find nothing yet.
    ASSERT_EQ(::poll(&wait, 1, 5000), 1);
    ::testing::internal::CaptureStdout();
    // The count is that of the five characters of "hello". The line the call prints is captured to
    // keep it out of the test's output and then discarded.
    EXPECT_EQ(parallelAvailable(fd), 5);
    ::testing::internal::GetCapturedStdout();
    closeParallelPort(fd, object);
}

}  // namespace
