// SPDX-License-Identifier: Apache-2.0
// The requests a parallel port makes of its device driver: transfer parameters, readiness, pin
// and error status, data transfer and the input count. One driver object serves one open
// descriptor; the Linux implementation sits on the lp printer driver, tests use a fake.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace halcyon {

// Transfer parameters of a bidirectional port. Times are in driver units, timeouts in seconds.
struct TransferParams {
    std::int32_t readHandshake = 0;
    std::int32_t readSetupTime = 0;
    std::int32_t readStrobeWidth = 0;
    std::int32_t readTimeout = 0;
    std::int32_t writeHandshake = 0;
    std::int32_t writeSetupTime = 0;
    std::int32_t writeStrobeWidth = 0;
    std::int32_t writeTimeout = 0;

    bool operator==(const TransferParams&) const = default;
};

// Bits of ErrorStatus::pinStatus.
inline constexpr std::uint8_t kPinPrinterError = 0x01;
inline constexpr std::uint8_t kPinNotSelected = 0x02;
inline constexpr std::uint8_t kPinPaperEmpty = 0x04;
inline constexpr std::uint8_t kPinBusy = 0x40;

struct ErrorStatus {
    std::uint8_t timedOut = 0;  // 1 once a transfer timed out
    std::uint8_t pinStatus = 0;
};

// Nothing reads the pins yet: a transfer requests them only to refresh the driver's view.
struct OutputPins {
    std::uint8_t outputRegister = 0;
    std::uint8_t inputRegister = 0;
};

class ParallelDriver {
public:
    virtual ~ParallelDriver() = default;

    // Each request returns false when the driver refuses it (errno tells why).
    virtual bool readTransferParams(TransferParams& params) = 0;
    virtual bool writeTransferParams(const TransferParams& params) = 0;
    // True when the port can transfer now.
    virtual bool testReady() = 0;
    virtual bool readOutputPins(OutputPins& pins) = 0;
    virtual bool readErrorStatus(ErrorStatus& status) = 0;

    // Writes the bytes once, as write(2) does: the count transferred, or -1 with errno set.
    virtual ssize_t transfer(const std::uint8_t* data, std::size_t size) = 0;
    // Polls once, without waiting, for input; returns poll(2)'s result and the returned events.
    virtual int pollInput(short events, short& returnedEvents) = 0;
    // Bytes waiting to be read, or nullopt when the driver cannot tell.
    virtual std::optional<int> bytesWaiting() = 0;
};

// Makes the driver for an open descriptor; the descriptor outlives the driver.
using ParallelDriverFactory = std::function<std::unique_ptr<ParallelDriver>(int fd)>;

// The driver over Linux's lp printer driver. It keeps the transfer parameters that lp has no
// counterpart for, hands the write timeout to lp, takes readiness and pin status from the
// printer's status lines, and marks a transfer that came back short as timed out.
std::unique_ptr<ParallelDriver> makeLinuxParallelDriver(int fd);

}  // namespace halcyon
