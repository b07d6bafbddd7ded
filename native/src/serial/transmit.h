// SPDX-License-Identifier: Apache-2.0
// The output and modem-control side of a serial port: writing every byte, draining, break, DTR
// and RTS, the modem status lines as the Java side's flags, and two diagnostic dumps.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace halcyon::transmit {

// Outcome of writeAll: bytes the device accepted, and 0 when that is all of them, else the
// errno of the failed write, ECANCELED when `cancelFd` became readable first, EINTR when
// `wakeFd` did, or ETIMEDOUT when the deadline passed first.
struct WriteResult {
    std::size_t written = 0;
    int error = 0;
};

// Writes all `size` bytes to the non-blocking `fd`, waiting with poll between partial writes.
// A readable `cancelFd` (the port's close event) ends the write, and so do a readable `wakeFd`
// (a waiter's wake, -1 for none) and the deadline; both descriptors are looked at before every
// write too, so they end a write that the device keeps taking.
WriteResult writeAll(int fd, const std::uint8_t* data, std::size_t size, int cancelFd,
                     std::optional<std::chrono::steady_clock::time_point> deadline = {},
                     int wakeFd = -1);

// Waits until all output written so far has been transmitted; 0 or -1. Used by the tests only:
// the library drains with linectl::drainWithin, which a close ends.
int drainOutput(int fd);

// Sends a break of the driver's standard length; 0 or -1.
int sendBreak(int fd);

// Raises (`on`) or lowers the modem lines in `bits` (TIOCM_DTR, TIOCM_RTS); 0 or -1.
int setModemLines(int fd, int bits, bool on);
extern const int kModemDtr;  // TIOCM_DTR, for callers that do not include the host's headers
extern const int kModemRts;  // TIOCM_RTS

// A modem line query: the bits (TIOCM_*); none and error 0 for a device without modem lines (a
// pseudo-terminal answers ENOTTY); else the errno of the failed query (EIO once the device
// hung up or went).
struct ModemLines {
    std::optional<int> bits;
    int error = 0;
};
ModemLines readModemLines(int fd);

// The Java side's status flag values in the order STATUS_DTR, _RTS, _CTS, _DSR, _RI, _CD.
using StatusValues = std::array<int, 6>;
extern const std::array<int, 6> statusLineBits;  // TIOCM_DTR, _RTS, _CTS, _DSR, _RNG, _CAR

// OR of the Java values of the lines that are on; other host bits are ignored.
int mapStatusFlags(int lineBits, const StatusValues& javaValues);

// The diagnostic dumps as text: printTIOC's lines and hexdump's rows with their escapes.
std::string formatTIOC(int lineBits);
std::string formatHexdump(const std::uint8_t* data, int length, int base, const char* title);

// The dumps printed: printTIOC on standard output, hexdump on standard error.
void printTIOC(int lineBits);
void hexdump(const std::uint8_t* data, int length, int base, const char* title);

}  // namespace halcyon::transmit
