// SPDX-License-Identifier: Apache-2.0
// Parallel printer ports: open, close, write with its short-write event, timeout, printer status
// and input count. The handle Java keeps is the device's descriptor; the library keeps a table of
// the descriptors it opened so that a stale or foreign handle never reaches another file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "parallel/parallel_driver.h"

namespace halcyon {

inline constexpr int kDeviceTypeBpp = 1;  // bidirectional port driver
inline constexpr int kDeviceTypeEcp = 2;  // ECP port driver

// Status codes of parallelStatusFlag.
inline constexpr int kStatusPaperOut = 1;
inline constexpr int kStatusBusy = 2;
inline constexpr int kStatusSelected = 4;
inline constexpr int kStatusTimedOut = 8;
inline constexpr int kStatusError = 16;

// Results of a failed open.
inline constexpr int kParallelOpenBusy = -1;    // device busy or locked by someone else
inline constexpr int kParallelOpenFailed = -2;  // any other failure

// The Java port object as the port sees it. It keeps the port's device type and takes the
// short-write event. Each method may throw to abandon the call (for example when Java code it
// ran threw); the port then releases everything it acquired.
class ParallelPortObject {
public:
    virtual ~ParallelPortObject() = default;
    // Records the device type; does nothing when the object cannot record it.
    virtual void setDeviceType(int type) = 0;
    // The recorded device type, or 0 when the object cannot tell.
    virtual int getDeviceType() = 0;
    // A write transferred fewer bytes than asked.
    virtual void raiseWriteError() = 0;
};

// A failure Java sees as java/io/IOException; what() is the message.
class ParallelPortError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Opens `name` (translated through the session's port map) read-write and exclusive and locks
// it. The device type is BPP when the name itself (not the mapped path) contains "bpp0", else
// ECP; it is recorded on the object before the lock is tried. A BPP port gets write handshake 3
// and write timeout 2 s. Returns the descriptor, kParallelOpenBusy when the device is busy or
// locked, kParallelOpenFailed when it cannot be opened.
int openParallelPort(const std::string& name, ParallelPortObject& object,
                     const ParallelDriverFactory& makeDriver = makeLinuxParallelDriver);

// Resets a BPP port's write timeout to 0 and closes the descriptor (once no other call is using
// it). A descriptor this library did not open, or closed already, is left alone.
void closeParallelPort(int fd, ParallelPortObject& object);

// Sets a BPP port's read timeout; an ECP port ignores the call.
void setParallelTimeout(int fd, int timeout, ParallelPortObject& object);

// Writes the bytes once and returns write's result. A result other than `size` raises the
// object's write-error event; nothing is thrown for it.
ssize_t writeParallel(int fd, const std::uint8_t* data, std::size_t size,
                      ParallelPortObject& object);

// 1 or 0 for a status code: paper out (1), busy (2), selected (4), timed out (8), printer error
// (16); any other code gives 0. Throws ParallelPortError "Cannot set params" or "Cannot get
// error" when the driver cannot give its error status.
int parallelStatusFlag(int fd, int code, ParallelPortObject& object);

// Bytes that can be read: 0 when no input is waiting or the count is unknown, at least 1 when
// input is waiting. Prints "available says avail %x, on port %d". Throws ParallelPortError when
// the poll fails.
int parallelAvailable(int fd);

// The device type that the last status query found on its object. Used by the tests only: the
// query asks its object for the type (a Java call the caller sees), and nothing else reads it.
int lastStatusDeviceType();

// Every call but close throws this for a descriptor that is not an open parallel port.
inline constexpr const char* kParallelNotOpenMessage = "Port not open (unknown or closed handle)";

}  // namespace halcyon
