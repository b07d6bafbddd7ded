// SPDX-License-Identifier: Apache-2.0
// Letting the device go after its end, over real pty pairs: afterwards the process holds no
// descriptor of the device and no lock on it (a second open succeeds), while every byte
// received before, including those the full ring could not take, still reads back in order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "append_sink.h"
#include "loop_fixture.h"
#include "os/os.h"
#include "serial/receive/receive.h"
#include "serial/transmit.h"

using namespace halcyon;
using namespace std::chrono_literals;
using halcyon::testing::AppendSink;
using halcyon::testing::LoopFixture;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The descriptors of this process that name the character device `rdev`.
int descriptorsOf(dev_t rdev) {
    int count = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) ++count;
    }
    return count;
}

// The record and whole-file locks on the file `st` names, as /proc/locks lists them.
int locksOn(const struct stat& st) {
    std::ifstream locks("/proc/locks");
    std::string line;
    int count = 0;
    char id[64];
    std::snprintf(id, sizeof id, " %02x:%02x:%lu ", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    while (std::getline(locks, line)) {
        if ((line + " ").find(id) != std::string::npos) ++count;
    }
    return count;
}

// How the device ends: the peer closes (the pty pair goes, and its node with it), or the
// terminal is hung up while the pair stays (its node too, so it can be opened again).
enum class Ending { PeerCloses, HungUp };

struct ReleaseCase {
    const char* name;
    Ending ending;
    std::size_t sent;  // bytes the peer sent before the end
};

struct Release : LoopFixture, ::testing::WithParamInterface<ReleaseCase> {
    struct stat device {};

    void SetUp() override {
        LoopFixture::SetUp();
        ASSERT_EQ(::stat(pty.slavePath().c_str(), &device), 0);
    }
    int undecoded() {
        EXPECT_EQ(port_lock(*port), 0);
        const int n = port->rawEnd - port->rawStart;
        port_unlock(*port);
        return n;
    }
    // Ends the device; false when this process may not (hanging a terminal up needs
    // CAP_SYS_ADMIN).
    bool end(Ending ending) {
        if (ending == Ending::PeerCloses) {
            pty.closeMaster();
            return true;
        }
        const UniqueFd other(::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
        return other && ::ioctl(other.get(), TIOCVHANGUP) == 0;
    }
};

TEST_P(Release, LetsTheDeviceGoAndKeepsTheBytesInOrder) {
    const ReleaseCase& c = GetParam();
    Bytes sent(c.sent);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i % 251);
    pty.writeAll(sent.data(), sent.size());
    const int inRing = static_cast<int>(std::min<std::size_t>(sent.size(), kRingSize));
    waitForAvailable(inRing);
    // A full ring: the rest waits read ahead in readBuf, undecoded.
    const std::size_t expected = inRing + (inRing == kRingSize ? sent.size() - kRingSize : 0);
    for (int i = 0; i < 400 && inRing == kRingSize &&
                    static_cast<std::size_t>(inRing + undecoded()) < expected;
         ++i) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(inRing + undecoded(), static_cast<int>(expected));

    if (!end(c.ending)) GTEST_SKIP() << "cannot hang the terminal up here";
    EXPECT_EQ(loopResult(), -1);
    EXPECT_EQ(descriptorsOf(device.st_rdev), 1);
    EXPECT_GT(locksOn(device), 0);

    const ReleaseOutcome released = releaseDevice(*port);
    EXPECT_EQ(released.status, ReleaseStatus::Released);
    EXPECT_TRUE(port->deviceReleased.load());
    EXPECT_EQ(descriptorsOf(device.st_rdev), 0) << "a descriptor of the device is left";
    // Once the peer closed, the pty's index is free and another process (a test running beside
    // this one) may get a new pty of the same device and inode numbers and lock it: the locks
    // are checked where the node stays. Without a descriptor the locks of an open file are gone.
    if (c.ending == Ending::HungUp) {
        EXPECT_EQ(locksOn(device), 0) << "a lock on the device is left";
    }
    EXPECT_EQ(releaseDevice(*port).status, ReleaseStatus::Released) << "a second release";
    if (c.ending == Ending::HungUp) {
        const int again = openSerialPort(pty.slavePath());
        EXPECT_GT(again, 0) << "the device cannot be opened again";
        if (again > 0) closeSerialPort(again);
    }

    // Everything received reads back, then the end.
    EXPECT_EQ(availableBytes(*port), static_cast<int>(expected));
    Bytes got;
    AppendSink sink(got);
    ReceiveOutcome r;
    do {
        r = receiveFromRing(*port, sink, {1000, 1000, -1, -1});
    } while (r.why != ReceiveEnd::Ended);
    ASSERT_EQ(got.size(), expected);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));
    EXPECT_TRUE(readFromRing(*port, sink, 10, 0, -1).endOfInput);

    // Line calls fail as on a hung-up device; the stand-in is no other file.
    const std::uint8_t byte = 'x';
    EXPECT_EQ(transmit::writeAll(port->fd.get(), &byte, 1, port->closeWakeup.fd()).error, EIO);
    EXPECT_EQ(readPortModemLines(*port).error, EIO);
    EXPECT_STREQ(deviceEndMessage(currentDeviceEnd(*port)), "device hung up");
    EXPECT_EQ(runReceiveLoop(*port), -1) << "a loop on a released device";

    closeSerialPort(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Release,
    ::testing::Values(ReleaseCase{"PeerClosesIdle", Ending::PeerCloses, 0},
                      ReleaseCase{"PeerClosesFewBytes", Ending::PeerCloses, 5},
                      ReleaseCase{"PeerClosesFullRing", Ending::PeerCloses, kRingSize + 3000},
                      ReleaseCase{"HungUpFewBytes", Ending::HungUp, 5},
                      ReleaseCase{"HungUpFullRing", Ending::HungUp, kRingSize + 3000}),
    [](const auto& param) { return std::string(param.param.name); });

// Asked while the loop still runs, the release comes as the loop ends on the device's end.
TEST_F(LoopFixture, ReleaseAskedBeforeTheEndComesWithTheEnd) {
    struct stat device {};
    ASSERT_EQ(::stat(pty.slavePath().c_str(), &device), 0);
    EXPECT_EQ(releaseDevice(*port).status, ReleaseStatus::Deferred);
    EXPECT_FALSE(port->deviceReleased.load());
    pty.writeAll(std::string("last"));
    waitForAvailable(4);
    pty.closeMaster();
    EXPECT_EQ(loopResult(), -1);
    EXPECT_TRUE(port->deviceReleased.load());
    EXPECT_EQ(descriptorsOf(device.st_rdev), 0);
    Bytes got;
    AppendSink sink(got);
    EXPECT_EQ(receiveFromRing(*port, sink, {10, 10, -1, -1}).why, ReceiveEnd::Ended);
    EXPECT_EQ(got, (Bytes{'l', 'a', 's', 't'}));
    closeSerialPort(handle);
}

TEST(ReleaseWithoutEnd, IsRefusedWhenNoLoopCouldSeeTheEnd) {
    PortInfo port{UniqueFd()};
    port.receiveLoopActive = false;
    EXPECT_EQ(releaseDevice(port).status, ReleaseStatus::NotEnded);
    EXPECT_FALSE(port.deviceReleased.load());
}

// The descriptor number stays the record's and names a hung-up stand-in: a call that still
// uses it never reaches another file.
TEST_F(LoopFixture, TheDescriptorNumberStaysAndNamesAHungUpStandIn) {
    pty.closeMaster();
    EXPECT_EQ(loopResult(), -1);
    const int fd = port->fd.get();
    ASSERT_EQ(releaseDevice(*port).status, ReleaseStatus::Released);
    EXPECT_EQ(port->fd.get(), fd) << "the number stays";
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0) << "the number names the stand-in";
    pollfd probe{fd, 0, 0};
    ASSERT_EQ(os::poll(&probe, 1, 0), 1);
    EXPECT_NE(probe.revents & (POLLHUP | POLLERR | POLLNVAL), 0) << "the stand-in is hung up";
    closeSerialPort(handle);
}

}  // namespace
