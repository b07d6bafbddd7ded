// SPDX-License-Identifier: Apache-2.0
// Line settings of a terminal device through the kernel's termios2 interface, which carries the
// speed as a number as well as a code, so rates without a speed constant (153600) can be set.
// The kernel header that defines termios2 clashes with the C library's <termios.h>; only
// termios2_linux.cpp includes it, and this header exposes plain types and small accessors.
#pragma once

#include <array>
#include <cstdint>

namespace halcyon::os {

// The kernel's termios2 record in plain types. Flag bits have the same values as the C
// library's termios constants, so the line logic uses those names on these words.
struct LineTermios {
    std::uint32_t iflag = 0;
    std::uint32_t oflag = 0;
    std::uint32_t cflag = 0;
    std::uint32_t lflag = 0;
    std::uint8_t line = 0;
    // Indexed by the C library's VMIN, VTIME, ...; longer than any architecture's kernel array.
    std::array<std::uint8_t, 32> cc{};
    // Input and output speed in bits per second (the kernel keeps them in step with the code).
    std::uint32_t ispeed = 0;
    std::uint32_t ospeed = 0;

    bool operator==(const LineTermios&) const = default;
};

// The speed code that means "the rate is in ispeed/ospeed" (BOTHER).
std::uint32_t otherSpeedCode();

// Where the system lacks the termios2 requests (ENOSYS: qemu-user, some sandboxes), both calls
// below fall back to the classic termios requests. Those carry only speed codes: a read gives
// ispeed and ospeed 0 (the code in cflag tells the rate), and settings with the "other speed"
// code cannot be applied (EINVAL).

// Reads the device's settings; false with errno set on failure.
bool readLineTermios(int fd, LineTermios& out);

// Applies settings after queued output has drained, discarding pending input and output first
// (the TCSAFLUSH action); false with errno set on failure.
bool applyLineTermiosFlush(int fd, const LineTermios& settings);

// Applies settings after queued output has drained, keeping pending input (the TCSADRAIN
// action); false with errno set on failure.
bool applyLineTermiosDrain(int fd, const LineTermios& settings);

// False when rates can be set only by their speed code on this system (no termios2).
bool speedByNumberSupported(int fd);

}  // namespace halcyon::os
