// SPDX-License-Identifier: Apache-2.0
// The pty helpers' waits over a real pty pair.
#include "pty/pty.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "pty_pair.h"

using namespace halcyon;
using namespace std::chrono_literals;
using halcyon::testing::PtyPair;

namespace {

void ignoreSignal(int) {}

// A timed read of nothing keeps waiting for its whole timeout while signals (no SA_RESTART)
// interrupt its poll every 30 ms: it resumes for the time left instead of ending early, and
// instead of starting the whole timeout again (which under steady signals never ends; the
// signals stop after 2 s, so that such a read still returns and the bound below catches it).
TEST(PtyReadSome, TimedReadUnderSignalsWaitsItsTimeoutOnce) {
    struct sigaction sa = {};
    sa.sa_handler = ignoreSignal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
    PtyPair pty;
    const pthread_t reader = pthread_self();
    std::atomic<bool> done{false};
    std::thread signaller([&] {
        const auto stop = std::chrono::steady_clock::now() + 2s;
        while (!done.load() && std::chrono::steady_clock::now() < stop) {
            std::this_thread::sleep_for(30ms);
            pthread_kill(reader, SIGUSR1);
        }
    });
    std::uint8_t buf[16];
    const auto start = std::chrono::steady_clock::now();
    const int n = pty::readSome(pty.master(), buf, sizeof buf, 400);
    const auto waited = std::chrono::steady_clock::now() - start;
    done.store(true);
    signaller.join();
    EXPECT_EQ(n, 0);
    EXPECT_GE(waited, 400ms) << "the read ended at a signal";
    EXPECT_LT(waited, 1500ms) << "each signal started the timeout again";
}

}  // namespace
