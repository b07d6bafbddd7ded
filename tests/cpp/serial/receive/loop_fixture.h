// SPDX-License-Identifier: Apache-2.0
// A fixture for the receive path over a real pty pair: an open port with its receive loop
// running on a thread of its own, the test playing the peer on the master.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "append_sink.h"
#include "pty_pair.h"
#include "serial/receive/receive.h"
#include "serial/serial_port.h"

namespace halcyon::testing {

using namespace std::chrono_literals;

// An open port on a fresh pty pair with its receive loop running on a thread of its own.
struct LoopFixture : ::testing::Test {
    PtyPair pty;
    int handle = 0;
    PortRef port;
    std::future<int> loop;
    std::thread::native_handle_type loopThread{};

    void SetUp() override {
        handle = openSerialPort(pty.slavePath());
        ASSERT_GT(handle, 0);
        port = allports().find(handle);
        std::promise<std::thread::native_handle_type> self;
        auto selfFuture = self.get_future();
        loop = std::async(std::launch::async, [this, &self] {
            self.set_value(pthread_self());
            return runReceiveLoopForHandle(handle);
        });
        loopThread = selfFuture.get();
        // The loop has claimed the port once receiveLoopActive is set.
        for (int i = 0; i < 5000 && !port->receiveLoopActive.load(); ++i) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(port->receiveLoopActive.load());
    }
    void TearDown() override {
        if (loop.valid()) {
            closeSerialPort(handle);
            loop.wait();
        }
    }
    int loopResult() {
        if (loop.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << "receive loop did not end";
            closeSerialPort(handle);
        }
        return loop.get();
    }
    // Lets the loop find the device empty and wait on it, so that the next waiting read
    // takes input straight from the device.
    void waitUntilLoopWaitsOnDevice() {
        for (int w = 0; w < 5000; ++w) {
            ASSERT_EQ(port_lock(*port), 0);
            const bool waiting = port->lease.loopWaiting();
            port_unlock(*port);
            if (waiting) return;
            std::this_thread::sleep_for(50us);
        }
        FAIL() << "the loop never waited on the device";
    }
    unsigned readerDeviceReads() {
        EXPECT_EQ(port_lock(*port), 0);
        const unsigned reads = port->lease.readerDeviceReads();
        port_unlock(*port);
        return reads;
    }
    // An untimed read of `take` bytes while the loop waits on the idle device: the read takes
    // the peer's `burst` from the device itself and leaves the rest in the ring.
    void readBurstFromTheDevice(const std::string& burst, int take, std::string& got) {
        waitUntilLoopWaitsOnDevice();
        const unsigned before = readerDeviceReads();
        std::thread peer([&] {
            std::this_thread::sleep_for(20ms);
            pty.writeAll(burst);
        });
        std::vector<std::uint8_t> bytes;
        AppendSink sink(bytes);
        while (static_cast<int>(bytes.size()) < take) {
            readFromRing(*port, sink, take - static_cast<int>(bytes.size()), -1, -1);
        }
        peer.join();
        got.assign(bytes.begin(), bytes.end());
        EXPECT_GT(readerDeviceReads(), before) << "the read did not take the burst itself";
    }
    void waitForAvailable(int count) {
        for (int i = 0; i < 5000 && availableBytes(*port) < count; ++i) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(availableBytes(*port), count);
    }
};

}  // namespace halcyon::testing
