// SPDX-License-Identifier: Apache-2.0
// A read sink for tests that appends every block a read stores, in the order stored.
#pragma once

#include <cstdint>
#include <vector>

#include "serial/receive/receive.h"

namespace halcyon::testing {

class AppendSink final : public ReadSink {
public:
    explicit AppendSink(std::vector<std::uint8_t>& out) : out_(out) {}
    void store(const std::uint8_t* bytes, int count, int) override {
        out_.insert(out_.end(), bytes, bytes + count);
    }

private:
    std::vector<std::uint8_t>& out_;
};

}  // namespace halcyon::testing
