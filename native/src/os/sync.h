// SPDX-License-Identifier: Apache-2.0
// Synchronisation primitives that report error numbers instead of throwing, as the port record
// and the receive path need them: a mutex and a condition variable on the monotonic clock.
#pragma once

#include <pthread.h>

#include <chrono>

namespace halcyon {

// A process-private mutex that reports error numbers instead of throwing.
class Mutex {
public:
    Mutex() { initError_ = pthread_mutex_init(&m_, nullptr); }
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    ~Mutex() {
        if (initError_ == 0) pthread_mutex_destroy(&m_);
    }
    int initError() const { return initError_; }
    int lock() { return pthread_mutex_lock(&m_); }
    int unlock() { return pthread_mutex_unlock(&m_); }
    pthread_mutex_t* native() { return &m_; }

private:
    pthread_mutex_t m_;
    int initError_;
};

// A condition variable whose timed waits run on the monotonic clock, so that setting the wall
// clock neither shortens nor stretches a wait.
class CondVar {
public:
    CondVar();
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;
    ~CondVar();
    int initError() const { return initError_; }
    int broadcast() { return pthread_cond_broadcast(&c_); }
    int signal() { return pthread_cond_signal(&c_); }
    int wait(Mutex& m) { return pthread_cond_wait(&c_, m.native()); }
    // Waits until the monotonic deadline; returns 0, ETIMEDOUT or another error number.
    int waitUntil(Mutex& m, std::chrono::steady_clock::time_point deadline);
    int waitFor(Mutex& m, std::chrono::milliseconds timeout) {
        return waitUntil(m, std::chrono::steady_clock::now() + timeout);
    }

private:
    pthread_cond_t c_;
    int initError_;
};

}  // namespace halcyon
