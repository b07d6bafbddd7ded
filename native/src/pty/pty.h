// SPDX-License-Identifier: Apache-2.0
// Pseudo-terminal pairs and a relay between two masters: a virtual null-modem cable for the
// self-test and the tests, needing no hardware.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "os/unique_fd.h"

namespace halcyon::pty {

// Opens a new master in raw mode; invalid on failure (errno set).
UniqueFd openMaster();

// The slave's device path; empty on failure.
std::string slaveName(int masterFd);

// Copies bytes both ways between two masters until `stopFd` becomes readable. A master whose
// slave is not open (hang-up) is retried every few milliseconds. Returns 0 or minus errno.
int relay(int masterA, int masterB, int stopFd);

// Writes up to `size` bytes once to a master or slave, waiting for room (100 ms at a time) while
// it is full. Returns the count written or minus errno.
int writeSome(int fd, const std::uint8_t* data, std::size_t size);

// Waits up to timeoutMs (< 0: no limit) for input and reads what is there, up to `size` bytes.
// Returns the count read, 0 when nothing came in time, -1 at the end (the other side is gone)
// or minus another errno.
int readSome(int fd, std::uint8_t* buf, std::size_t size, int timeoutMs);

// The stopper of a relay: an eventfd (or minus errno), its signal, and closing a descriptor the
// Java side holds.
int openStopper();
void signalStopper(int fd);
void closeDescriptor(int fd);

}  // namespace halcyon::pty
