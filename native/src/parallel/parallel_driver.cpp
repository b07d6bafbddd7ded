// SPDX-License-Identifier: Apache-2.0
// The parallel driver over Linux's lp printer driver.
#include "parallel/parallel_driver.h"

#include <linux/lp.h>

#include <cerrno>
#include <mutex>

#include "os/os.h"

namespace halcyon {
namespace {

// lp's own write timeout when nobody set one; a write timeout of 0 puts it back.
constexpr std::int64_t kLpDefaultTimeoutSeconds = 60;

class LinuxParallelDriver final : public ParallelDriver {
public:
    explicit LinuxParallelDriver(int fd) : fd_(fd) {
        kept_.writeTimeout = kLpDefaultTimeoutSeconds;
    }

    // lp has no record of transfer parameters: the layer keeps them.
    bool readTransferParams(TransferParams& params) override {
        std::lock_guard guard(lock_);
        params = kept_;
        return true;
    }

    // Of the parameters only the write timeout means something to lp; the record is kept only
    // when lp took the timeout.
    bool writeTransferParams(const TransferParams& params) override {
        const std::int64_t seconds =
            params.writeTimeout > 0 ? params.writeTimeout : kLpDefaultTimeoutSeconds;
        const std::int64_t timeout[2] = {seconds, 0};
        std::lock_guard guard(lock_);
        if (os::ioctl(fd_, LPSETTIMEOUT_NEW, timeout) != 0) return false;
        kept_ = params;
        return true;
    }

    bool testReady() override {
        const auto pins = pinStatus();
        return pins && *pins == 0;
    }

    // lp reports only the status register (the input pins); the output register is not readable.
    bool readOutputPins(OutputPins& pins) override {
        int status = 0;
        if (os::ioctl(fd_, LPGETSTATUS, &status) != 0) return false;
        pins.outputRegister = 0;
        pins.inputRegister = static_cast<std::uint8_t>(status);
        return true;
    }

    bool readErrorStatus(ErrorStatus& status) override {
        const auto pins = pinStatus();
        if (!pins) return false;
        std::lock_guard guard(lock_);
        status.timedOut = timedOut_ ? 1 : 0;
        status.pinStatus = *pins;
        return true;
    }

    ssize_t transfer(const std::uint8_t* data, std::size_t size) override {
        ssize_t n;
        do {
            n = os::write(fd_, data, size);
        } while (n < 0 && errno == EINTR);
        const int savedErrno = errno;
        {
            std::lock_guard guard(lock_);
            timedOut_ = (n >= 0 && static_cast<std::size_t>(n) < size) ||
                        (n < 0 && (savedErrno == EAGAIN || savedErrno == ETIMEDOUT));
        }
        errno = savedErrno;
        return n;
    }

    int pollInput(short events, short& returnedEvents) override {
        struct pollfd entry = {fd_, events, 0};
        const int rc = os::poll(&entry, 1, 0);
        returnedEvents = entry.revents;
        return rc;
    }

    std::optional<int> bytesWaiting() override {
        int count = 0;
        if (os::ioctl(fd_, FIONREAD, &count) != 0) return std::nullopt;
        return count;
    }

private:
    // The printer's status lines as pin-status bits; nullopt when the device is not an lp port.
    std::optional<std::uint8_t> pinStatus() const {
        int status = 0;
        if (os::ioctl(fd_, LPGETSTATUS, &status) != 0) return std::nullopt;
        std::uint8_t pins = 0;
        if (!(status & LP_PERRORP)) pins |= kPinPrinterError;  // error line is active low
        if (!(status & LP_PSELECD)) pins |= kPinNotSelected;
        if (status & LP_POUTPA) pins |= kPinPaperEmpty;
        if (!(status & LP_PBUSY)) pins |= kPinBusy;  // the busy bit reads inverted
        return pins;
    }

    const int fd_;
    std::mutex lock_;
    TransferParams kept_;
    bool timedOut_ = false;
};

}  // namespace

std::unique_ptr<ParallelDriver> makeLinuxParallelDriver(int fd) {
    return std::make_unique<LinuxParallelDriver>(fd);
}

}  // namespace halcyon
