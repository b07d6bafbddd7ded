// SPDX-License-Identifier: Apache-2.0
// Opening and closing serial ports.
#pragma once

#include <stdexcept>
#include <string>

#include "serial/port_info.h"

namespace halcyon {

// A resource the open needs could not be created; what() is the message for Java.
class PortResourceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Opens `name` (translated through the session's port map), locks it, puts the tty into
// exclusive mode and links a new record into allports(). Returns the positive handle, minus the
// errno of a failed device open, or -1 when the port is in use (its lock refused). Throws
// PortResourceError when the record cannot be built; nothing acquired is left behind.
int openSerialPort(const std::string& name);

// Unlinks the port, ends the tty's exclusive mode and marks it closed, waking every thread that
// waits on it. Diagnostics go to standard error. The record and descriptor are released when the
// last thread using them lets go, normally the receive loop.
void closeSerialPort(int handle);

}  // namespace halcyon
