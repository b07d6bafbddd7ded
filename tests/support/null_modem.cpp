// SPDX-License-Identifier: Apache-2.0
#include "null_modem.h"

#include <stdexcept>

#include "pty/pty.h"

namespace halcyon::testing {

NullModem::NullModem() {
    if (!stop_.valid()) throw std::runtime_error("cannot create the relay's stop event");
    relay_ = std::thread([this] { result_ = pty::relay(a_.master(), b_.master(), stop_.fd()); });
}

NullModem::~NullModem() {
    // The signal must precede the join, which waits for the relay to return. The masters close
    // afterwards, when the members are destroyed.
    stop_.signal();
    relay_.join();
}

}  // namespace halcyon::testing
