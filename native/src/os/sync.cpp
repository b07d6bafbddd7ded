// SPDX-License-Identifier: Apache-2.0
#include "os/sync.h"

#include <ctime>

namespace halcyon {

// Leaves the first failing step's error in initError_; the destructor relies on it to destroy only
// a condition that was really created.
CondVar::CondVar() {
    pthread_condattr_t attr;
    initError_ = pthread_condattr_init(&attr);
    if (initError_ != 0) return;
    initError_ = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (initError_ == 0) initError_ = pthread_cond_init(&c_, &attr);
    pthread_condattr_destroy(&attr);
}

CondVar::~CondVar() {
    if (initError_ == 0) pthread_cond_destroy(&c_);
}

// The caller must hold `m`. The deadline is split into whole seconds and the rest: 12.5 s becomes
// 12 and 500000000 ns.
int CondVar::waitUntil(Mutex& m, std::chrono::steady_clock::time_point deadline) {
    // steady_clock is CLOCK_MONOTONIC in libstdc++ and libc++ on Linux.
    const auto since = deadline.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(secs.count());
    ts.tv_nsec = static_cast<long>(nanos.count());
    // Negative seconds become time zero, a moment already past.
    if (ts.tv_sec < 0) {
        ts.tv_sec = 0;
        ts.tv_nsec = 0;
    }
    return pthread_cond_timedwait(&c_, m.native(), &ts);
}

}  // namespace halcyon
