// SPDX-License-Identifier: Apache-2.0
// Wait tokens: how one thread's waits in the port calls are ended from another thread (the
// Java side wakes a waiter whose thread was interrupted), without the waiter ever waking on its
// own to look for a wake.
//
// A token belongs to the waits of one thread, one at a time. A wake sets the token's pending
// flag and makes its eventfd readable, together, under the token's mutex: a wait that polls
// (the device, for input or for room to write) has the eventfd in its poll set; a wait on a
// port's condition checks the flag under the port's mutex before each wait, and the waker
// broadcasts that condition after setting the flag, so the wake is seen either way. A wake with
// no wait under way stays pending and ends the next wait at once; the wait that ends on a wake
// consumes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "os/os.h"
#include "serial/port_info.h"

namespace halcyon {

class WaitToken {
public:
    WaitToken() = default;
    WaitToken(const WaitToken&) = delete;
    WaitToken& operator=(const WaitToken&) = delete;

    // False when the eventfd could not be created; error() says why.
    bool valid() const { return wakeup_.valid(); }
    int error() const { return wakeup_.error(); }
    // Readable exactly while a wake is pending.
    int fd() const { return wakeup_.fd(); }
    bool pending() const { return pending_.load(); }

    // Ends the wait under way with this token soon, or else the next one at once. Any thread.
    void wake();
    // Takes a pending wake away; true when there was one. Called by the wait that ends on it.
    bool consume();

private:
    friend class TokenWait;

    os::Wakeup wakeup_;
    // Keeps the pending flag and the eventfd's state together and guards `port_`.
    std::mutex mutex_;
    std::atomic<bool> pending_{false};
    // The port whose condition the token's current wait waits on, if any.
    std::weak_ptr<PortInfo> port_;
};

// For the length of one call: the waits with `token` (null: none) are on `port`, so that a
// wake broadcasts the port's condition. Made before the call takes the port's mutex.
class TokenWait {
public:
    TokenWait(WaitToken* token, const PortRef& port);
    TokenWait(const TokenWait&) = delete;
    TokenWait& operator=(const TokenWait&) = delete;
    ~TokenWait();

private:
    WaitToken* token_;
};

using WaitTokenRef = std::shared_ptr<WaitToken>;

// The process-wide tokens by id. Ids are positive, increase and are never reused, so a stale id
// never reaches a newer token; a wait holds its token, so freeing it during the wait is safe.
class WaitTokenTable {
public:
    // Links the token in and returns its id.
    std::int64_t insert(WaitTokenRef token);
    // The token, or null for 0, an unknown or a freed id.
    WaitTokenRef find(std::int64_t id) const;
    // Unlinks the token; false when it was not there.
    bool erase(std::int64_t id);

private:
    mutable std::mutex lock_;
    std::map<std::int64_t, WaitTokenRef> tokens_;
    std::int64_t nextId_ = 1;
};

// The table the JNI entry points use; never destroyed.
WaitTokenTable& allWaitTokens();

}  // namespace halcyon
