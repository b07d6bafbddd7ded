// SPDX-License-Identifier: Apache-2.0
// A fixture for the receive path on a record without a device: the test plays the receive loop,
// decoding bytes into the ring under the lock and broadcasting.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "serial/receive/receive.h"

namespace halcyon::testing {

struct RingFixture : ::testing::Test {
    PortRef port = std::make_shared<PortInfo>(UniqueFd());

    // What the receive loop does with new device bytes.
    void feed(const std::vector<std::uint8_t>& raw) {
        ASSERT_EQ(port_lock(*port), 0);
        decodeIntoRing(*port, raw.data(), raw.size());
        port->cond.broadcast();
        port_unlock(*port);
    }
    // What close does.
    void closePort() {
        port_lock(*port);
        port->isOpen = 0;
        port->cond.broadcast();
        port_unlock(*port);
    }
};

}  // namespace halcyon::testing
