// SPDX-License-Identifier: Apache-2.0
// The receive loop over real pty pairs: streams with escapes, breaks and error marks arrive
// exactly once and in order (also while signals interrupt every thread and while the ring
// fills), close and hang-up end the loop as they should and release the device.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "append_sink.h"
#include "loop_fixture.h"
#include "os/os.h"
#include "pty_pair.h"
#include "serial/receive/receive.h"
#include "serial/serial_port.h"
#include "serial/transmit.h"

using namespace halcyon;
using halcyon::testing::AppendSink;
using namespace std::chrono_literals;
using halcyon::testing::countOpenFds;
using halcyon::testing::LoopFixture;
using halcyon::testing::PtyPair;

namespace {

using Bytes = std::vector<std::uint8_t>;

// What a peer sends and what the port must make of it. On a pty the line discipline passes
// bytes through untouched, so the peer sends the driver's escaped form itself.
struct Stream {
    Bytes raw;
    Bytes decoded;
    int breaks = 0;
    int parityErrors = 0;
};

Stream makeStream(std::size_t events, unsigned seed) {
    std::mt19937 rng(seed);
    Stream s;
    for (std::size_t i = 0; i < events; ++i) {
        const auto kind = rng() % 100;
        if (kind < 1 && i + 1 < events) {
            s.raw.insert(s.raw.end(), {0xFF, 0x00, 0x00});
            ++s.breaks;
        } else if (kind < 2 && i + 1 < events) {
            s.raw.insert(s.raw.end(), {0xFF, 0x00, static_cast<std::uint8_t>(1 + rng() % 255)});
            ++s.parityErrors;
        } else if (kind < 30) {
            s.raw.insert(s.raw.end(), {0xFF, 0xFF});
            s.decoded.push_back(0xFF);
        } else {
            const auto b = static_cast<std::uint8_t>(rng() % 255);  // never 0xFF
            s.raw.push_back(b);
            s.decoded.push_back(b);
        }
    }
    return s;
}

void ignoreSignal(int) {}

// SIGUSR1 interrupts system calls (no SA_RESTART) and does nothing else.
void installInterruptingSignal() {
    struct sigaction sa = {};
    sa.sa_handler = ignoreSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGUSR1, &sa, nullptr);
}

struct ReaderStyle {
    bool slow;
    bool signals;
    int maxLength;  // reads ask for 1 to maxLength bytes
};

// Sends the stream through the pty while one reader takes it with random lengths, timeouts
// and thresholds; returns what the reader got. Optionally every thread is hit by signals.
Bytes pumpStream(LoopFixture& f, const Stream& s, ReaderStyle style, bool* sawFullRing) {
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::mt19937 rng(7);
        std::size_t sent = 0;
        while (sent < s.raw.size()) {
            const std::size_t n = std::min<std::size_t>(1 + rng() % 8192, s.raw.size() - sent);
            f.pty.writeAll(s.raw.data() + sent, n);
            sent += n;
        }
    });
    const pthread_t writerThread = writer.native_handle();
    const pthread_t readerThread = pthread_self();
    std::thread signaller;
    if (style.signals) {
        signaller = std::thread([&] {
            while (!done.load()) {
                pthread_kill(f.loopThread, SIGUSR1);
                pthread_kill(readerThread, SIGUSR1);
                pthread_kill(writerThread, SIGUSR1);
                std::this_thread::sleep_for(200us);
            }
        });
    }

    Bytes got;
    got.reserve(s.decoded.size());
    AppendSink sink(got);
    std::mt19937 rng(11);
    const int timeouts[] = {-1, -1, -1, 0, 1, 5, 20};
    const int thresholds[] = {-1, -1, 1, 10, 100, 0};
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (got.size() < s.decoded.size() && std::chrono::steady_clock::now() < deadline) {
        if (sawFullRing != nullptr && availableBytes(*f.port) == f.port->ringSize) {
            *sawFullRing = true;
        }
        const int length = static_cast<int>(1 + rng() % style.maxLength);
        int timeout = timeouts[rng() % std::size(timeouts)];
        const int threshold = thresholds[rng() % std::size(thresholds)];
        // An untimed read must not wait for bytes that will never come.
        const auto left = static_cast<int>(s.decoded.size() - got.size());
        if (timeout < 0 && threshold > left) timeout = 20;
        readFromRing(*f.port, sink, std::min(length, left), timeout, threshold);
        if (style.slow) std::this_thread::sleep_for(1ms);
    }
    done = true;
    if (signaller.joinable()) signaller.join();
    writer.join();
    return got;
}

void expectSame(const Bytes& got, const Bytes& expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], expected[i]) << "first difference at byte " << i;
    }
}

TEST_F(LoopFixture, StreamWithEscapesAndMarksArrivesOnceInOrderDespiteSignals) {
    installInterruptingSignal();
    const Stream s = makeStream(3 << 20, 1);
    expectSame(pumpStream(*this, s, {false, true, 300}, nullptr), s.decoded);
    EXPECT_EQ(takeBreakCount(*port), s.breaks);
    EXPECT_EQ(takeParityErrorCount(*port), s.parityErrors);
}

// Reads that empty the ring each time: while the loop keeps finding input, a waiting read
// takes the device over and reads the rest of the stream itself, in order.
TEST_F(LoopFixture, ReadsTakeASteadyStreamOverInOrder) {
    const Stream s = makeStream(2 << 20, 4);
    expectSame(pumpStream(*this, s, {false, false, 65536}, nullptr), s.decoded);
    EXPECT_EQ(takeBreakCount(*port), s.breaks);
    EXPECT_EQ(takeParityErrorCount(*port), s.parityErrors);
    EXPECT_GT(readerDeviceReads(), 0u) << "no read took input from the device";
}

// A timed read counts any wake-up as its one wait, so the loop must never wake a reader for
// bytes that another pass of the reader already took.
TEST_F(LoopFixture, TimedReadsOfOneByteNeverReturnEmptyWhileDataFlows) {
    const Stream s = makeStream(4 << 20, 3);
    Stream plain;  // without breaks or error marks, which legitimately wake a read
    for (std::uint8_t b : s.decoded) {
        plain.decoded.push_back(b);
        plain.raw.push_back(b);
        if (b == 0xFF) plain.raw.push_back(0xFF);
    }
    std::thread writer([&] {
        std::mt19937 rng(9);
        std::size_t sent = 0;
        while (sent < plain.raw.size()) {
            const std::size_t n = std::min<std::size_t>(1 + rng() % 300, plain.raw.size() - sent);
            pty.writeAll(plain.raw.data() + sent, n);
            sent += n;
        }
    });
    Bytes got;
    AppendSink sink(got);
    int emptyReads = 0;
    while (got.size() < plain.decoded.size() && emptyReads < 3) {
        if (readFromRing(*port, sink, 4096, 10000, 1).total == 0) ++emptyReads;
    }
    writer.join();
    EXPECT_EQ(emptyReads, 0);
    expectSame(got, plain.decoded);
}

TEST_F(LoopFixture, SlowReaderFillsTheRingAgainAndAgainWithoutLoss) {
    const Stream s = makeStream(1 << 20, 2);
    bool sawFullRing = false;
    expectSame(pumpStream(*this, s, {true, false, 2048}, &sawFullRing), s.decoded);
    EXPECT_TRUE(sawFullRing);
    EXPECT_EQ(takeBreakCount(*port), s.breaks);
    EXPECT_EQ(takeParityErrorCount(*port), s.parityErrors);
}

TEST_F(LoopFixture, CloseWhileIdleEndsTheLoopWithZeroAndReleasesTheDevice) {
    port.reset();
    ::testing::internal::CaptureStdout();
    closeSerialPort(handle);
    EXPECT_EQ(loopResult(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "in bail:\n");
    // The loop was the last holder: the descriptor and its locks are gone.
    const int again = openSerialPort(pty.slavePath());
    EXPECT_GT(again, 0);
    closeSerialPort(again);
}

TEST_F(LoopFixture, CloseDuringUntimedReadReportsClosedAndLoopReturnsZero) {
    auto read = std::async(std::launch::async, [this] {
        Bytes got;
        AppendSink sink(got);
        return readFromRing(*port, sink, 100, -1, -1);
    });
    EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
    closeSerialPort(handle);
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(read.get().portClosed);
    EXPECT_EQ(loopResult(), 0);
    port.reset();
    const int again = openSerialPort(pty.slavePath());
    EXPECT_GT(again, 0);
    closeSerialPort(again);
}

TEST_F(LoopFixture, CloseWhileRingIsFullEndsTheLoop) {
    pty.writeAll(std::string(8192 + 1000, 'x'));
    waitForAvailable(8192);
    closeSerialPort(handle);
    EXPECT_EQ(loopResult(), 0);
}

TEST_F(LoopFixture, ReaderMakingRoomWakesTheLoopWhichReadsAgain) {
    pty.writeAll(std::string(8192 + 100, 'y'));
    waitForAvailable(8192);
    Bytes got;
    AppendSink sink(got);
    EXPECT_EQ(readFromRing(*port, sink, 500, 0, -1).total, 500);
    waitForAvailable(8192 - 500 + 100);
}

TEST_F(LoopFixture, HangUpEndsTheLoopWithMinusOneAndTheCloseReleasesTheDevice) {
    pty.writeAll(std::string("hello"));
    waitForAvailable(5);
    const int fdsWhileOpen = countOpenFds();
    pty.closeMaster();
    EXPECT_EQ(loopResult(), -1);
    // The port stays open and usable for what it had received.
    EXPECT_EQ(port->isOpen.load(), 1);
    EXPECT_NE(allports().find(handle), nullptr);
    EXPECT_EQ(availableBytes(*port), 5);
    closeSerialPort(handle);
    port.reset();
    // The master is gone and now the port's descriptor and its two eventfds with it.
    EXPECT_EQ(countOpenFds(), fdsWhileOpen - 4);
}

// A hang-up seen by a read that holds the device ends the loop as well, and the read itself
// with it: nothing was received, so it reports the end of input at once.
TEST_F(LoopFixture, HangUpSeenByAReadHoldingTheDeviceEndsTheLoopAndTheRead) {
    std::string first;
    readBurstFromTheDevice("ab", 2, first);
    EXPECT_EQ(first, "ab");
    auto blocked = std::async(std::launch::async, [this] {
        Bytes got;
        AppendSink sink(got);
        return readFromRing(*port, sink, 10, -1, -1);
    });
    std::this_thread::sleep_for(50ms);  // the read polls the device
    pty.closeMaster();
    EXPECT_EQ(loopResult(), -1);
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    const ReadOutcome r = blocked.get();
    EXPECT_FALSE(r.portClosed);
    EXPECT_TRUE(r.endOfInput);
    EXPECT_EQ(r.total, 0);
    EXPECT_EQ(port->deviceEnd.load(), DeviceEnd::HungUp);
}

// A hang-up is noticed at once in every state of the loop: idle, with input nobody reads, and
// with the ring full and more input waiting undecoded in readBuf (the loop then waits for room,
// not for the device). The device end is recorded, every byte received stays readable in order,
// and then reads report the end of input at once; writes and modem queries fail saying why.
struct HangUpCase {
    const char* name;
    std::size_t unread;  // bytes the peer sent before it hung up
};

struct HangUpStates : LoopFixture, ::testing::WithParamInterface<HangUpCase> {
    int undecoded() {
        EXPECT_EQ(port_lock(*port), 0);
        const int n = port->rawEnd - port->rawStart;
        port_unlock(*port);
        return n;
    }
};

TEST_P(HangUpStates, IsNoticedAtOnceAndTheReceivedBytesStayReadable) {
    Bytes sent(GetParam().unread);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i % 251);
    if (!sent.empty()) pty.writeAll(sent.data(), sent.size());
    const int inRing = static_cast<int>(std::min<std::size_t>(sent.size(), kRingSize));
    waitForAvailable(inRing);
    // With the ring full, the loop reads ahead into readBuf once before it waits for room.
    int held = 0;
    for (int i = 0; i < 200 && inRing == kRingSize && held == 0; ++i) {
        std::this_thread::sleep_for(5ms);
        held = undecoded();
    }
    if (inRing == kRingSize) {
        ASSERT_GT(held, 0) << "nothing waited undecoded";
    }

    pty.closeMaster();
    EXPECT_EQ(loopResult(), -1) << "the loop must end without any read";
    EXPECT_EQ(port->deviceEnd.load(), DeviceEnd::HungUp);
    EXPECT_EQ(currentDeviceEnd(*port), DeviceEnd::HungUp);

    Bytes got;
    AppendSink sink(got);
    if (held > 0) {
        // A read that takes exactly the ring leaves the rest visible: the ring is refilled
        // from what was read ahead, so an empty ring means that everything was taken.
        EXPECT_EQ(readFromRing(*port, sink, inRing, 0, -1).total, inRing);
        EXPECT_GT(availableBytes(*port), 0) << "bytes read ahead hidden behind an empty ring";
    }
    for (;;) {
        auto read =
            std::async(std::launch::async, [&] { return readFromRing(*port, sink, 1000, -1, -1); });
        ASSERT_EQ(read.wait_for(5s), std::future_status::ready) << "a read after the hang-up hangs";
        const ReadOutcome r = read.get();
        EXPECT_FALSE(r.portClosed);
        if (r.total == 0) {
            EXPECT_TRUE(r.endOfInput);
            break;
        }
    }
    ASSERT_GE(got.size(), static_cast<std::size_t>(inRing + held));
    ASSERT_LE(got.size(), sent.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));
    EXPECT_TRUE(readFromRing(*port, sink, 10, 0, -1).endOfInput);

    const transmit::ModemLines lines = transmit::readModemLines(port->fd.get());
    EXPECT_EQ(lines.error, EIO) << "a failed query is no \"all lines low\"";
    {
        // The port's own query does not ask the device any more.
        static std::atomic<int> ioctls;
        ioctls = 0;
        const os::CallHook previous = os::setCallHook([](os::Call kind) noexcept {
            if (kind == os::Call::Ioctl) ++ioctls;
            return 0;
        });
        EXPECT_EQ(readPortModemLines(*port).error, EIO);
        os::setCallHook(previous);
        EXPECT_EQ(ioctls.load(), 0);
    }
    const std::uint8_t byte = 'x';
    EXPECT_NE(transmit::writeAll(port->fd.get(), &byte, 1, port->closeWakeup.fd()).error, 0);
    EXPECT_STREQ(deviceEndMessage(currentDeviceEnd(*port)), "device hung up");
    EXPECT_EQ(port->isOpen.load(), 1) << "a hang-up is no close";
}

INSTANTIATE_TEST_SUITE_P(States, HangUpStates,
                         ::testing::Values(HangUpCase{"Idle", 0}, HangUpCase{"UnreadInput", 5},
                                           HangUpCase{"FullRing", kRingSize + 3000}),
                         [](const auto& param) { return std::string(param.param.name); });

// A read that has taken bytes towards its minimum returns them when the device hangs up; the
// next read reports the end.
TEST_F(LoopFixture, ReadShortOfItsMinimumReturnsItsBytesAtAHangUp) {
    auto read = std::async(std::launch::async, [this] {
        Bytes got;
        AppendSink sink(got);
        const ReadOutcome r = readFromRing(*port, sink, 10, -1, 10);
        return std::make_pair(r, std::string(got.begin(), got.end()));
    });
    pty.writeAll(std::string("abc"));
    for (int i = 0; i < 5000 && availableBytes(*port) > 0; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    pty.closeMaster();
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    const auto [r, got] = read.get();
    EXPECT_EQ(r.total, 3);
    EXPECT_EQ(got, "abc");
    Bytes none;
    AppendSink sink(none);
    EXPECT_TRUE(readFromRing(*port, sink, 10, -1, 10).endOfInput);
}

// A timed read that waits on the device itself (the loop waits for input and lends it) keeps
// waiting for its whole timeout while signals interrupt its poll again and again.
TEST_F(LoopFixture, TimedReadUnderSignalsWaitsItsWholeTimeout) {
    installInterruptingSignal();
    waitUntilLoopWaitsOnDevice();
    const pthread_t reader = pthread_self();
    std::atomic<bool> done{false};
    std::thread signaller([&] {
        while (!done.load()) {
            std::this_thread::sleep_for(30ms);
            pthread_kill(reader, SIGUSR1);
        }
    });
    Bytes got;
    AppendSink sink(got);
    const auto start = std::chrono::steady_clock::now();
    const ReadOutcome r = readFromRing(*port, sink, 10, 400, -1);
    const auto waited = std::chrono::steady_clock::now() - start;
    done.store(true);
    signaller.join();
    EXPECT_EQ(r.total, 0);
    EXPECT_GE(waited, 400ms) << "the read ended at a signal";
}

// No device end while the device is up; the message table.
TEST_F(LoopFixture, DeviceEndIsNoneWhileTheDeviceIsUp) {
    EXPECT_EQ(probeDeviceEnd(port->fd.get()), DeviceEnd::None);
    EXPECT_EQ(currentDeviceEnd(*port), DeviceEnd::None);
    EXPECT_EQ(deviceEndMessage(DeviceEnd::None), nullptr);
    EXPECT_STREQ(deviceEndMessage(DeviceEnd::Removed), "device removed");
    EXPECT_STREQ(deviceEndMessage(DeviceEnd::Failed), "device failed");
}

TEST_F(LoopFixture, HangUpWhileTheRingIsFullKeepsOrderAndEndsTheLoop) {
    Bytes sent(8192 + 3000);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i % 253);
    pty.writeAll(sent.data(), sent.size());
    waitForAvailable(8192);
    pty.closeMaster();
    // Whatever the driver still delivered comes after the ring's bytes, in order.
    Bytes got;
    AppendSink sink(got);
    while (loop.wait_for(0s) != std::future_status::ready && got.size() < sent.size()) {
        readFromRing(*port, sink, 4096, 20, -1);
    }
    EXPECT_EQ(loopResult(), -1);
    readFromRing(*port, sink, 65536, 0, -1);
    ASSERT_GE(got.size(), 8192u);
    ASSERT_LE(got.size(), sent.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));
}

TEST_F(LoopFixture, NonBlockingReadsOfNothingWithMinimumZeroKeepTheLoopRunning) {
    // With VMIN 0 a terminal answers a read of nothing with 0 instead of EAGAIN.
    termios tio{};
    ASSERT_EQ(::tcgetattr(port->fd.get(), &tio), 0);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ASSERT_EQ(::tcsetattr(port->fd.get(), TCSANOW, &tio), 0);
    ::testing::internal::CaptureStderr();
    for (int round = 1; round <= 3; ++round) {
        pty.writeAll(std::string("abc"));
        waitForAvailable(3 * round);
        std::this_thread::sleep_for(20ms);  // the loop finds nothing and waits again
    }
    EXPECT_EQ(loop.wait_for(0s), std::future_status::timeout) << "the loop must still run";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(LoopFixture, SecondLoopOnTheSamePortIsRefused) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(runReceiveLoopForHandle(handle), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "in bail:\n");
    pty.writeAll(std::string("abc"));
    waitForAvailable(3);
}

TEST(ReceiveLoop, HandleZeroOrUnknownBailsWithMinusOne) {
    for (int handle : {0, 987654321}) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(runReceiveLoopForHandle(handle), -1);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "in bail:\n");
    }
}

}  // namespace

// Request/answer traffic: while the loop waits for an idle device, a waiting read takes the
// answer straight from the device. Answers, including escaped 0xFF and a break mark, arrive
// whole and in order whichever thread read them, timed and untimed.
TEST_F(LoopFixture, WaitingReadTakesBurstsFromTheIdleDeviceInOrder) {
    for (int i = 0; i < 300; ++i) {
        const int size = 1 + i % 64;
        std::string raw;
        Bytes expected;
        for (int k = 0; k < size; ++k) {
            const auto b = static_cast<std::uint8_t>((i * 31 + k * 7) & 0xFF);
            raw.push_back(static_cast<char>(b));
            if (b == 0xFF) raw.push_back(static_cast<char>(0xFF));
            expected.push_back(b);
        }
        if (i % 50 == 0) raw += std::string("\xFF\x00\x00", 3);  // a break
        waitUntilLoopWaitsOnDevice();
        std::thread peer([&] {
            std::this_thread::sleep_for(200us);
            pty.writeAll(raw);
        });
        Bytes got;
        AppendSink sink(got);
        const int timeout = i % 2 == 0 ? -1 : 5000;
        while (static_cast<int>(got.size()) < size) {
            const ReadOutcome r = readFromRing(*port, sink, size - static_cast<int>(got.size()),
                                               timeout, size - static_cast<int>(got.size()));
            ASSERT_FALSE(r.portClosed);
        }
        peer.join();
        ASSERT_EQ(got, expected) << "answer " << i;
    }
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(takeBreakCount(*port), 6);
    EXPECT_GT(readerDeviceReads(), 0u) << "a waiting read never took input from the device";
    EXPECT_EQ(availableBytes(*port), 0);
}

// Once a read has taken input from the device itself, reads keep the device for a moment.
// Input that arrives while no read is in progress must still reach the ring.
TEST_F(LoopFixture, InputArrivingBetweenReadsReachesTheRing) {
    std::string first;
    readBurstFromTheDevice("abcdef", 6, first);
    EXPECT_EQ(first, "abcdef");
    pty.writeAll("ghij");
    waitForAvailable(4);
    Bytes rest;
    AppendSink sink(rest);
    EXPECT_EQ(readFromRing(*port, sink, 100, 0, -1).total, 4);
    EXPECT_EQ(std::string(rest.begin(), rest.end()), "ghij");
}

// A timed read without threshold waits once even when the ring already gave it its length;
// new input must end that wait while bytes wait in the ring, not the timeout.
TEST_F(LoopFixture, TimedReadWaitingWithBytesInTheRingEndsOnNewInput) {
    std::string first;
    readBurstFromTheDevice("0123456789", 4, first);
    EXPECT_EQ(first, "0123");
    std::thread peer([&] {
        std::this_thread::sleep_for(50ms);
        pty.writeAll("X");
    });
    Bytes got;
    AppendSink sink(got);
    const auto start = std::chrono::steady_clock::now();
    const ReadOutcome timed = readFromRing(*port, sink, 3, 20000, -1);
    const auto waited = std::chrono::steady_clock::now() - start;
    peer.join();
    EXPECT_EQ(timed.total, 3);
    EXPECT_LT(waited, 10s) << "the wait ran to its timeout although input arrived";
    waitForAvailable(4);
    EXPECT_EQ(readFromRing(*port, sink, 100, 0, -1).total, 4);
    EXPECT_EQ(std::string(got.begin(), got.end()), "456789X");
}
