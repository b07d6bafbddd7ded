// SPDX-License-Identifier: Apache-2.0
// A virtual null-modem cable for tests: two pty pairs whose masters are joined by a relay
// thread, so that what a port on one slave sends a port on the other slave receives. Both
// ends are ordinary serial devices for the library.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "os/os.h"
#include "pty_pair.h"

namespace halcyon::testing {

class NullModem {
public:
    NullModem();
    NullModem(const NullModem&) = delete;
    NullModem& operator=(const NullModem&) = delete;
    // Stops the relay and closes both masters.
    ~NullModem();

    const std::string& endA() const { return a_.slavePath(); }
    const std::string& endB() const { return b_.slavePath(); }
    // 0 while running or after a clean stop, minus errno when the relay failed.
    int relayResult() const { return result_.load(); }

private:
    PtyPair a_;
    PtyPair b_;
    os::Wakeup stop_;
    std::atomic<int> result_{0};
    std::thread relay_;
};

}  // namespace halcyon::testing
