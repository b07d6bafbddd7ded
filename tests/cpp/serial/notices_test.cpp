// SPDX-License-Identifier: Apache-2.0
// The notice hub over real pty pairs with their receive loops running: an event notice fires on
// bytes arriving, at once when the count moved already, on close and on a hang-up; a writable
// notice fires once a full output buffer drains, and on the port's end; a port is queued once
// however many times it fires; nothing fires after a disarm or after the close's own notice; and
// one waiter keeps up with many ports, re-arming as a parked reader would. Also the receive loop
// that goes idle instead of waiting for input: resumed on its notice it receives, a waiting read
// takes input meanwhile itself, a hang-up ends it, a close lets everything go, and many ports
// are served without a thread each.
#include "serial/notices.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "append_sink.h"
#include "pty_pair.h"
#include "serial/receive/receive.h"
#include "serial/serial_port.h"

using namespace halcyon;
using namespace std::chrono_literals;
using halcyon::testing::AppendSink;
using halcyon::testing::PtyPair;

namespace {

// An open port on a fresh pty pair, closed at the end unless the test closed it. Its receive
// loop runs on a thread of its own (joined at the close), or, idle, only when the test calls
// step(): then no thread is the port's.
class NoticePort {
public:
    enum class Loop { Thread, Idle };

    explicit NoticePort(Loop loop = Loop::Thread) : fdsBefore_(halcyon::testing::countOpenFds()) {
        handle_ = openSerialPort(pty_.slavePath());
        if (handle_ <= 0) throw std::runtime_error("open failed");
        port_ = allports().find(handle_);
        if (loop == Loop::Idle) return;
        loop_ = std::thread([this] { runReceiveLoopForHandle(handle_); });
        while (!port_->receiveLoopActive.load()) std::this_thread::sleep_for(1ms);
    }
    NoticePort(const NoticePort&) = delete;
    NoticePort& operator=(const NoticePort&) = delete;
    ~NoticePort() { close(); }

    int handle() const { return handle_; }
    PortInfo& port() { return *port_; }
    PtyPair& pty() { return pty_; }

    void close() {
        if (open_) {
            open_ = false;
            closeSerialPort(handle_);
        }
        if (loop_.joinable()) loop_.join();
    }
    // The loop ends on its own after a hang-up.
    void joinLoop() {
        if (loop_.joinable()) loop_.join();
    }
    // Lets the record go; the descriptors it held must be gone with it.
    void release() { port_.reset(); }
    int fdsBefore() const { return fdsBefore_; }

    // The idle loop: runs it until it goes idle (or ends).
    int step() { return runReceiveLoopUntilIdleForHandle(handle_); }
    bool idle() {
        PortLock lock(*port_);
        lock.lock();
        return port_->idleLoop.idle;
    }

    unsigned events() {
        PortLock lock(*port_);
        lock.lock();
        return port_->receiveEvents;
    }
    bool armEvent(long long seen) {
        PortLock lock(*port_);
        lock.lock();
        return armEventNotice(*port_, seen);
    }
    bool armWritable() {
        PortLock lock(*port_);
        lock.lock();
        return armWritableNotice(*port_);
    }
    void disarm() {
        PortLock lock(*port_);
        lock.lock();
        disarmNotices(*port_);
    }
    // Takes every byte the ring holds now.
    std::string takeAll() {
        std::vector<std::uint8_t> bytes;
        AppendSink sink(bytes);
        readFromRing(*port_, sink, 1 << 16, 0, 0);
        return {bytes.begin(), bytes.end()};
    }
    // Writes to the device until the pty refuses more, and again after each pause while it
    // makes room (it moves the bytes to the master's side behind the writer's back) until it
    // stays full; returns the count written.
    std::size_t fillOutput() {
        const std::string block(4096, 'o');
        std::size_t total = 0;
        for (;;) {
            std::size_t round = 0;
            for (;;) {
                const ssize_t n = ::write(port_->fd.get(), block.data(), block.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                round += static_cast<std::size_t>(n);
            }
            EXPECT_EQ(errno, EAGAIN);
            total += round;
            if (round == 0 && total > 0) return total;
            std::this_thread::sleep_for(20ms);
        }
    }
    void waitForAvailable(int count) {
        for (int i = 0; i < 5000 && availableBytes(*port_) < count; ++i) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(availableBytes(*port_), count);
    }

private:
    int fdsBefore_;
    PtyPair pty_;
    int handle_ = 0;
    bool open_ = true;
    PortRef port_;
    std::thread loop_;
};

using LoopPort = NoticePort;

// Notices taken from the hub, per handle: the kinds of each entry it was queued with.
using Taken = std::map<int, std::vector<int>>;

// Takes what the hub has queued, waiting up to timeoutMs for the first notice.
Taken take(int timeoutMs) {
    Taken out;
    std::array<int, 64> handles{};
    std::array<int, 64> kinds{};
    int n = awaitNotices(handles.data(), kinds.data(), static_cast<int>(handles.size()), timeoutMs);
    while (n > 0) {
        for (int i = 0; i < n; ++i) out[handles[i]].push_back(kinds[i]);
        n = awaitNotices(handles.data(), kinds.data(), static_cast<int>(handles.size()), 0);
    }
    EXPECT_GE(n, 0);
    return out;
}

// The kinds of the notices queued for `handle`, waiting until one comes (at most 5 s); notices
// of other ports taken meanwhile are dropped.
std::vector<int> noticesOf(int handle) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        Taken got = take(100);
        if (auto it = got.find(handle); it != got.end()) return it->second;
    }
    return {};
}

// Whether anything is queued for `handle` now.
bool queuedNow(int handle) {
    return take(0).count(handle) != 0;
}

class Notices : public ::testing::Test {
protected:
    void SetUp() override { take(0); }  // what earlier tests left
};

TEST_F(Notices, EventFiresOnceWhenBytesArrive) {
    LoopPort p;
    ASSERT_TRUE(p.armEvent(p.events()));
    EXPECT_FALSE(queuedNow(p.handle())) << "fired before any event";
    p.pty().writeAll("abc");
    EXPECT_EQ(noticesOf(p.handle()), std::vector<int>{notice::kEvent});
    EXPECT_EQ(p.takeAll(), "abc");
    // One arm, one notice: later events queue nothing.
    p.pty().writeAll("d");
    p.waitForAvailable(1);
    EXPECT_FALSE(queuedNow(p.handle()));
}

TEST_F(Notices, EventFiresAtOnceWhenTheCountDiffers) {
    LoopPort p;
    for (const long long seen : {static_cast<long long>(p.events()) + 1, -1LL, 1LL << 32,
                                 static_cast<long long>(p.events()) - 1}) {
        ASSERT_TRUE(p.armEvent(seen));
        EXPECT_EQ(noticesOf(p.handle()), std::vector<int>{notice::kEvent}) << "seen " << seen;
    }
}

TEST_F(Notices, APortIsQueuedOnceWhateverFires) {
    LoopPort p;
    // Three notices before the waiter looks: one entry, the kinds merged.
    ASSERT_TRUE(p.armEvent(-1));
    ASSERT_TRUE(p.armEvent(-1));
    ASSERT_TRUE(p.armWritable());  // an idle device is writable at once
    EXPECT_EQ(noticesOf(p.handle()), std::vector<int>{notice::kEvent | notice::kWritable});
    EXPECT_FALSE(queuedNow(p.handle()));
}

TEST_F(Notices, WritableFiresOnceAFullOutputDrains) {
    LoopPort p;
    const std::size_t written = p.fillOutput();
    ASSERT_GT(written, 0U);
    ASSERT_TRUE(p.armWritable());
    EXPECT_FALSE(queuedNow(p.handle())) << "fired while the output was full";
    EXPECT_EQ(p.pty().readExactly(written).size(), written);
    EXPECT_EQ(noticesOf(p.handle()), std::vector<int>{notice::kWritable});
    // One shot: the device stays writable, and nothing more is queued.
    EXPECT_FALSE(queuedNow(p.handle()));
}

// Both notices armed on a port that has nothing for either (no bytes, full output): each way
// the port ends fires both, once, as ended, and nothing after.
TEST_F(Notices, ArmedNoticesFireWhenThePortEnds) {
    struct Case {
        const char* name;
        bool hangUp;  // the peer closes the master; else the port is closed
    };
    for (const Case c : {Case{"close", false}, Case{"hang-up", true}}) {
        SCOPED_TRACE(c.name);
        LoopPort p;
        p.fillOutput();
        ASSERT_TRUE(p.armEvent(p.events()));
        ASSERT_TRUE(p.armWritable());
        ASSERT_FALSE(queuedNow(p.handle()));
        if (c.hangUp) {
            p.pty().closeMaster();
            p.joinLoop();
        } else {
            p.close();
        }
        const std::vector<int> ended{notice::kEvent | notice::kWritable | notice::kEnded};
        EXPECT_EQ(noticesOf(p.handle()), ended);
        // Arms after the end fire at once, and say so.
        if (c.hangUp) {
            ASSERT_TRUE(p.armEvent(p.events()));
            ASSERT_TRUE(p.armWritable());
            EXPECT_EQ(noticesOf(p.handle()), ended);
        }
        p.close();
        EXPECT_FALSE(queuedNow(p.handle()));
    }
}

TEST_F(Notices, NothingFiresAfterADisarm) {
    LoopPort p;
    p.fillOutput();
    ASSERT_TRUE(p.armEvent(p.events()));
    ASSERT_TRUE(p.armWritable());
    p.disarm();
    p.pty().writeAll("x");
    p.waitForAvailable(1);
    p.pty().readExactly(1);  // room for output again
    p.close();
    EXPECT_TRUE(take(50).count(p.handle()) == 0);
}

// One waiter for many ports, as the Java side runs it: on each notice it takes what came and
// arms again with the count it saw. Every byte arrives, and no arm is lost to a race with the
// loop (a lost one would stall its port).
TEST_F(Notices, OneWaiterKeepsUpWithManyPorts) {
    constexpr int kPorts = 16;
    constexpr int kBytes = 200;
    std::vector<std::unique_ptr<LoopPort>> ports;
    std::map<int, LoopPort*> byHandle;
    std::map<int, std::string> received;
    for (int i = 0; i < kPorts; ++i) {
        ports.push_back(std::make_unique<LoopPort>());
        byHandle[ports.back()->handle()] = ports.back().get();
        ASSERT_TRUE(ports.back()->armEvent(ports.back()->events()));
    }
    std::vector<std::thread> peers;
    for (auto& p : ports) {
        peers.emplace_back([&p] {
            for (int b = 0; b < kBytes; ++b)
                p->pty().writeAll(std::string(1, static_cast<char>('a' + b % 26)));
        });
    }
    int complete = 0;
    while (complete < kPorts) {
        Taken got = take(5000);
        if (got.empty()) break;  // stalled: reported below
        for (const auto& [handle, kinds] : got) {
            auto it = byHandle.find(handle);
            if (it == byHandle.end()) continue;
            EXPECT_EQ(kinds.size(), 1U);
            LoopPort& p = *it->second;
            // The count first, then the take: an event after the count fires the next arm.
            const unsigned seen = p.events();
            std::string& bytes = received[handle];
            bytes += p.takeAll();
            if (bytes.size() == static_cast<std::size_t>(kBytes)) {
                ++complete;
            } else {
                ASSERT_TRUE(p.armEvent(seen));
            }
        }
    }
    for (auto& t : peers) t.join();
    for (auto& p : ports) EXPECT_EQ(received[p->handle()].size(), static_cast<std::size_t>(kBytes));
}

// A port whose receive loop runs only when called, going idle in between.
struct IdlePort : NoticePort {
    IdlePort() : NoticePort(Loop::Idle) {}
};

// Waits for the port's resume notice and resumes its loop; the loop's result.
int resumeOn(IdlePort& p) {
    const std::vector<int> kinds = noticesOf(p.handle());
    EXPECT_EQ(kinds.size(), 1U);
    EXPECT_TRUE(!kinds.empty() && (kinds[0] & notice::kResume) != 0);
    return p.step();
}

TEST_F(Notices, AnIdleLoopReceivesOnEachResume) {
    IdlePort p;
    ASSERT_EQ(p.step(), kReceiveLoopIdle);
    EXPECT_TRUE(p.idle());
    EXPECT_FALSE(queuedNow(p.handle())) << "resumed with nothing there";
    for (const std::string burst : {"abc", "defgh"}) {
        p.pty().writeAll(burst);
        EXPECT_EQ(resumeOn(p), kReceiveLoopIdle);
        EXPECT_EQ(p.takeAll(), burst);
    }
    // A resume with nothing there (the input was taken, or none came) goes idle again.
    EXPECT_EQ(p.step(), kReceiveLoopIdle);
    // While it is idle the port's loop is taken: a loop of the other kind refuses to start.
    EXPECT_EQ(runReceiveLoopForHandle(p.handle()), -1);
}

TEST_F(Notices, AnIdleLoopRefusesASecondLoopAndIsRefusedByOne) {
    LoopPort running;
    EXPECT_EQ(runReceiveLoopUntilIdleForHandle(running.handle()), kReceiveLoopRunning);
}

TEST_F(Notices, AWaitingReadTakesInputItselfWhileTheLoopIsIdle) {
    IdlePort p;
    ASSERT_EQ(p.step(), kReceiveLoopIdle);
    std::vector<std::uint8_t> bytes;
    std::thread reader([&] {
        AppendSink sink(bytes);
        while (bytes.size() < 3)
            readFromRing(p.port(), sink, 3 - static_cast<int>(bytes.size()), -1, -1);
    });
    std::this_thread::sleep_for(20ms);  // the read waits on the device (a later start is fine too)
    p.pty().writeAll("xyz");
    reader.join();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "xyz");
    // The read took the input before the hub looked, so no resume need come; one that does
    // finds the input taken and goes idle again; nothing was doubled.
    EXPECT_EQ(p.step(), kReceiveLoopIdle);
    EXPECT_EQ(availableBytes(p.port()), 0);
    p.pty().writeAll("!");
    EXPECT_EQ(resumeOn(p), kReceiveLoopIdle);
    EXPECT_EQ(p.takeAll(), "!");
}

// A read in progress that keeps the device while it waits on a quiet device: the loop would
// wait for it without a time limit, and goes idle instead until the read's next activity.
TEST_F(Notices, AnIdleLoopDoesNotWaitForAReadThatHoldsTheDevice) {
    IdlePort p;
    ASSERT_EQ(p.step(), kReceiveLoopIdle);
    std::vector<std::uint8_t> bytes;
    std::atomic<std::size_t> got{0};
    std::thread reader([&] {
        AppendSink sink(bytes);
        while (bytes.size() < 2) {
            readFromRing(p.port(), sink, 1, -1, 1);
            got = bytes.size();
        }
    });
    p.pty().writeAll("a");
    while (got.load() < 1) std::this_thread::sleep_for(1ms);
    // The read took the device and waits on it for the next byte; once the lease time is up the
    // loop would wait for that read. It goes idle instead, however often it is called.
    auto stepped = std::async(std::launch::async, [&] {
        int r = kReceiveLoopIdle;
        for (int i = 0; i < 20 && r == kReceiveLoopIdle; ++i) {
            r = p.step();
            std::this_thread::sleep_for(2ms);
        }
        return r;
    });
    ASSERT_EQ(stepped.wait_for(10s), std::future_status::ready) << "the loop waits for the read";
    EXPECT_EQ(stepped.get(), kReceiveLoopIdle);
    {
        PortLock lock(p.port());
        lock.lock();
        EXPECT_TRUE(p.port().idleLoop.forReads) << "idle for input, not for the read";
    }
    // The read's next byte resumes it; after the read's end the loop takes the device back and
    // receives on its own again.
    take(0);
    p.pty().writeAll("b");
    reader.join();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "ab");
    EXPECT_EQ(resumeOn(p), kReceiveLoopIdle);
    p.pty().writeAll("c");
    for (int i = 0; i < 50 && availableBytes(p.port()) == 0; ++i) {
        take(100);
        EXPECT_EQ(p.step(), kReceiveLoopIdle);
    }
    EXPECT_EQ(p.takeAll(), "c");
}

TEST_F(Notices, AHangUpEndsAnIdleLoopAndACloseLetsItsPortGo) {
    {
        IdlePort p;
        ASSERT_EQ(p.step(), kReceiveLoopIdle);
        p.pty().closeMaster();
        EXPECT_EQ(resumeOn(p), -1);
        EXPECT_NE(p.port().deviceEnd.load(), DeviceEnd::None);
        EXPECT_FALSE(p.port().receiveLoopActive.load());
    }
    IdlePort p;
    ASSERT_EQ(p.step(), kReceiveLoopIdle);
    const int handle = p.handle();
    p.close();
    EXPECT_EQ(noticesOf(handle), std::vector<int>{notice::kResume | notice::kEnded});
    // Nobody resumes a closed port's loop: the record goes with its descriptors.
    p.release();
    p.pty().closeMaster();
    EXPECT_EQ(halcyon::testing::countOpenFds(), p.fdsBefore());
}

TEST_F(Notices, OneWaiterServesManyIdlePorts) {
    constexpr int kPorts = 32;
    std::vector<std::unique_ptr<IdlePort>> ports;
    std::map<int, IdlePort*> byHandle;
    for (int i = 0; i < kPorts; ++i) {
        ports.push_back(std::make_unique<IdlePort>());
        byHandle[ports.back()->handle()] = ports.back().get();
        ASSERT_EQ(ports.back()->step(), kReceiveLoopIdle);
    }
    for (int round = 0; round < 3; ++round) {
        for (auto& p : ports) p->pty().writeAll(std::string(1, static_cast<char>('0' + round)));
        std::map<int, std::string> got;
        while (static_cast<int>(got.size()) < kPorts) {
            Taken taken = take(5000);
            if (taken.empty()) break;
            for (const auto& [handle, kinds] : taken) {
                auto it = byHandle.find(handle);
                if (it == byHandle.end()) continue;
                ASSERT_EQ(it->second->step(), kReceiveLoopIdle);
                got[handle] += it->second->takeAll();
            }
        }
        for (auto& p : ports)
            EXPECT_EQ(got[p->handle()], std::string(1, static_cast<char>('0' + round)));
    }
}

}  // namespace
