// SPDX-License-Identifier: Apache-2.0
// Pseudo-terminal pairs and a relay between two masters: a virtual null-modem cable for the
// self-test and the tests, needing no hardware.
#pragma once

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

}  // namespace halcyon::pty
