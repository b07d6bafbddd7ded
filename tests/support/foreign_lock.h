// SPDX-License-Identifier: Apache-2.0
// Another program's lock on a device: a child process opens the path and locks it, and holds
// the lock until the fixture is destroyed.
#pragma once

#include <sys/types.h>

#include <string>

#include "os/unique_fd.h"

namespace halcyon::testing {

class ForeignLock {
public:
    enum class Kind { Lockf, Flock };

    // Returns once the child has tried the lock; held() says whether it got it.
    ForeignLock(const std::string& path, Kind kind);
    ForeignLock(const ForeignLock&) = delete;
    ForeignLock& operator=(const ForeignLock&) = delete;
    // Lets the child go and waits for it: the lock is free afterwards.
    ~ForeignLock();

    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    UniqueFd release_;
    bool held_ = false;
};

}  // namespace halcyon::testing
