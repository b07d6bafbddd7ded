// SPDX-License-Identifier: Apache-2.0
#include "serial/wait_token.h"

#include <utility>

#include "common/never_destroyed.h"

namespace halcyon {

void WaitToken::wake() {
    PortRef port;
    {
        std::lock_guard guard(mutex_);
        if (!pending_.exchange(true)) wakeup_.signal();
        port = port_.lock();
    }
    if (!port) return;
    // The waiter checks the flag under the port's mutex before it waits: taking the mutex here,
    // after the flag is set, means it either sees the flag or is waiting and gets the broadcast.
    PortLock lock(*port);
    if (lock.lock() == 0) port->cond.broadcast();
}

bool WaitToken::consume() {
    std::lock_guard guard(mutex_);
    if (!pending_.exchange(false)) return false;
    wakeup_.drain();
    return true;
}

TokenWait::TokenWait(WaitToken* token, const PortRef& port) : token_(token) {
    if (token_ == nullptr) return;
    std::lock_guard guard(token_->mutex_);
    token_->port_ = port;
}

TokenWait::~TokenWait() {
    if (token_ == nullptr) return;
    std::lock_guard guard(token_->mutex_);
    token_->port_.reset();
}

std::int64_t WaitTokenTable::insert(WaitTokenRef token) {
    std::lock_guard guard(lock_);
    const std::int64_t id = nextId_++;
    tokens_.emplace(id, std::move(token));
    return id;
}

WaitTokenRef WaitTokenTable::find(std::int64_t id) const {
    std::lock_guard guard(lock_);
    const auto it = tokens_.find(id);
    return it == tokens_.end() ? nullptr : it->second;
}

bool WaitTokenTable::erase(std::int64_t id) {
    std::lock_guard guard(lock_);
    return tokens_.erase(id) != 0;
}

WaitTokenTable& allWaitTokens() {
    static NeverDestroyed<WaitTokenTable> table;
    return table.get();
}

}  // namespace halcyon
