// SPDX-License-Identifier: Apache-2.0
// A test fixture: a port opened on a pty slave through the library's own open, closed at the
// end of the test.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "os/termios2_linux.h"
#include "pty_pair.h"
#include "serial/serial_port.h"

namespace halcyon::testing {

class PtyPort : public ::testing::Test {
protected:
    void SetUp() override {
        handle_ = openSerialPort(pty_.slavePath());
        ASSERT_GT(handle_, 0);
        port_ = allports().find(handle_);
    }
    void TearDown() override {
        port_.reset();
        if (handle_ > 0) closeSerialPort(handle_);
    }
    void closePort() { closeSerialPort(std::exchange(handle_, 0)); }
    os::LineTermios termiosNow() const {
        os::LineTermios t;
        EXPECT_TRUE(os::readLineTermios(port_->fd.get(), t));
        return t;
    }

    PtyPair pty_;
    int handle_ = 0;
    PortRef port_;
};

}  // namespace halcyon::testing
