// SPDX-License-Identifier: Apache-2.0
// Test fixtures over real kernel objects: pseudo-terminal pairs and descriptor counts.
#pragma once

#include <string>

#include "os/unique_fd.h"

namespace halcyon::testing {

// A pty pair. The slave path is the "device" a port opens; the test plays the peer on the
// master. The pair starts in raw mode (set once, here: termios set later through the master
// would change the port's own settings).
class PtyPair {
public:
    PtyPair();
    int master() const { return master_.get(); }
    const std::string& slavePath() const { return slavePath_; }
    // Writes all bytes to the master (blocking until written).
    void writeAll(const void* data, std::size_t size) const;
    void writeAll(const std::string& bytes) const { writeAll(bytes.data(), bytes.size()); }
    // Reads exactly `size` bytes from the master, failing after `timeoutMs` without progress.
    std::string readExactly(std::size_t size, int timeoutMs = 5000) const;
    // Closes the master: the slave side sees a hang-up.
    void closeMaster() { master_.reset(); }

private:
    UniqueFd master_;
    std::string slavePath_;
};

// Number of open descriptors of this process (entries of /proc/self/fd).
int countOpenFds();

}  // namespace halcyon::testing
