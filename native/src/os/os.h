// SPDX-License-Identifier: Apache-2.0
// Thin layer over the system calls the library needs, so that each area's logic reads like its
// description and the Linux details sit here. Functions return -errno style results or bools and
// never throw.
#pragma once

#include <string>

#include "os/unique_fd.h"

namespace halcyon::os {

// Result of opening a device: a descriptor, or the errno of the failed open.
struct OpenResult {
    UniqueFd fd;
    int error = 0;
};

// Serial devices: read-write, non-blocking for the descriptor's whole life, exclusive, and never
// the controlling terminal (a hang-up must not send SIGHUP to the JVM).
OpenResult openSerialDevice(const std::string& path);

// Parallel devices: read-write, blocking, exclusive, never the controlling terminal.
OpenResult openParallelDevice(const std::string& path);

// Takes the non-waiting exclusive locks that say "this port is in use": an open-file-description
// lock on byte 0 (refuses other processes' fcntl/lockf locks and a second open in this process)
// and flock (refuses other serial tools that use it). False when either is refused or fails.
bool lockDeviceExclusive(int fd);

// An eventfd used to wake a thread blocked in poll.
class Wakeup {
public:
    Wakeup();
    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    void signal() const;
    void drain() const;

private:
    UniqueFd fd_;
};

}  // namespace halcyon::os
