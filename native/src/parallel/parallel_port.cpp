// SPDX-License-Identifier: Apache-2.0
#include "parallel/parallel_port.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "common/diagnostics.h"
#include "common/never_destroyed.h"
#include "os/os.h"
#include "os/unique_fd.h"
#include "session/port_map.h"

namespace halcyon {
namespace {

constexpr std::int32_t kOpenWriteHandshake = 3;
constexpr std::int32_t kOpenWriteTimeoutSeconds = 2;
constexpr std::int32_t kClosedWriteTimeoutSeconds = 0;

// One open port. The driver goes before the descriptor it works on.
struct OpenParallelPort {
    OpenParallelPort(UniqueFd descriptor, std::unique_ptr<ParallelDriver> deviceDriver)
        : fd(std::move(descriptor)), driver(std::move(deviceDriver)) {}
    UniqueFd fd;
    std::unique_ptr<ParallelDriver> driver;
};

using ParallelPortRef = std::shared_ptr<OpenParallelPort>;

// The ports this library opened, by descriptor. A record leaves the table at close and its
// descriptor is closed when the last call using it lets go, so the number cannot be reused
// while a call still works on it.
class ParallelPortTable {
public:
    void insert(int fd, ParallelPortRef port) {
        std::lock_guard guard(lock_);
        ports_[fd] = std::move(port);
    }
    ParallelPortRef find(int fd) {
        std::lock_guard guard(lock_);
        auto it = ports_.find(fd);
        return it == ports_.end() ? nullptr : it->second;
    }
    ParallelPortRef unlink(int fd) {
        std::lock_guard guard(lock_);
        auto it = ports_.find(fd);
        if (it == ports_.end()) return nullptr;
        ParallelPortRef port = std::move(it->second);
        ports_.erase(it);
        return port;
    }

private:
    std::mutex lock_;
    std::map<int, ParallelPortRef> ports_;
};

ParallelPortTable& openPorts() {
    static NeverDestroyed<ParallelPortTable> table;
    return table.get();
}

std::atomic<int> deviceType{0};

ParallelPortRef requireOpen(int fd) {
    ParallelPortRef port = openPorts().find(fd);
    if (!port) throw ParallelPortError(kParallelNotOpenMessage);
    return port;
}

// Reads the transfer parameters, lets `change` edit them and writes them back. Nothing is
// written when the read fails: the record would not hold the port's settings.
template <typename Change>
void updateTransferParams(ParallelDriver& driver, Change change) {
    TransferParams params;
    if (!driver.readTransferParams(params)) return;
    change(params);
    driver.writeTransferParams(params);
}

}  // namespace

int openParallelPort(const std::string& name, ParallelPortObject& object,
                     const ParallelDriverFactory& makeDriver) {
    // A name with a NUL in it names no device: the system would see only the part before it.
    if (name.find('\0') != std::string::npos) return kParallelOpenFailed;
    const std::string path = translatePortName(name);
    os::OpenResult opened = os::openParallelDevice(path);
    if (!opened.fd) return opened.error == EAGAIN ? kParallelOpenBusy : kParallelOpenFailed;

    // The type follows the name Java asked for, and is recorded even when the lock fails.
    const int type = name.find("bpp0") != std::string::npos ? kDeviceTypeBpp : kDeviceTypeEcp;
    object.setDeviceType(type);

    const int fd = opened.fd.get();
    if (!os::lockDeviceExclusive(fd)) return kParallelOpenBusy;  // descriptor closed on return

    auto port = std::make_shared<OpenParallelPort>(std::move(opened.fd), makeDriver(fd));
    if (type == kDeviceTypeBpp) {
        updateTransferParams(*port->driver, [](TransferParams& params) {
            params.writeHandshake = kOpenWriteHandshake;
            params.writeTimeout = kOpenWriteTimeoutSeconds;
        });
    }
    openPorts().insert(fd, std::move(port));
    return fd;
}

void closeParallelPort(int fd, ParallelPortObject& object) {
    ParallelPortRef port = openPorts().unlink(fd);
    if (!port) return;
    if (object.getDeviceType() == kDeviceTypeBpp) {
        updateTransferParams(*port->driver, [](TransferParams& params) {
            params.writeTimeout = kClosedWriteTimeoutSeconds;
        });
    }
}

void setParallelTimeout(int fd, int timeout, ParallelPortObject& object) {
    ParallelPortRef port = requireOpen(fd);
    if (object.getDeviceType() != kDeviceTypeBpp) return;
    updateTransferParams(*port->driver,
                         [timeout](TransferParams& params) { params.readTimeout = timeout; });
}

ssize_t writeParallel(int fd, const std::uint8_t* data, std::size_t size,
                      ParallelPortObject& object) {
    ParallelPortRef port = requireOpen(fd);
    ParallelDriver& driver = *port->driver;
    // The status requests ahead of the transfer only refresh the driver's view of the
    // printer; their answers do not change what is written.
    errno = 0;
    driver.testReady();
    if (object.getDeviceType() == kDeviceTypeBpp) {
        OutputPins pins;
        driver.readOutputPins(pins);
    }
    ErrorStatus status;
    status.pinStatus = 0;
    driver.readErrorStatus(status);

    const ssize_t n = driver.transfer(data, size);
    if (n < 0 || static_cast<std::size_t>(n) != size) object.raiseWriteError();
    return n;
}

int parallelStatusFlag(int fd, int code, ParallelPortObject& object) {
    ParallelPortRef port = requireOpen(fd);
    ParallelDriver& driver = *port->driver;
    deviceType.store(object.getDeviceType());

    ErrorStatus status;
    if (code == kStatusTimedOut) {
        if (!driver.readErrorStatus(status)) throw ParallelPortError("Cannot set params");
        return status.timedOut == 1 ? 1 : 0;
    }
    if (driver.testReady()) return code == kStatusSelected ? 1 : 0;
    if (!driver.readErrorStatus(status)) throw ParallelPortError("Cannot get error");
    switch (code) {
        case kStatusPaperOut:
            return (status.pinStatus & kPinPaperEmpty) ? 1 : 0;
        case kStatusBusy:
            return (status.pinStatus & kPinBusy) ? 1 : 0;
        case kStatusSelected:
            return (status.pinStatus & kPinNotSelected) ? 0 : 1;
        case kStatusError:
            return (status.pinStatus & kPinPrinterError) ? 1 : 0;
        default:
            return 0;
    }
}

int parallelAvailable(int fd) {
    ParallelPortRef port = requireOpen(fd);
    ParallelDriver& driver = *port->driver;
    errno = 0;
    short events = 0;
    if (driver.pollInput(POLLIN | POLLPRI | POLLRDNORM, events) < 0) {
        throw ParallelPortError("Error getting status (TIOCMGET) in ioctl(JNI)");
    }
    diagnostics::printOut(diagnostics::Kind::lifecycle, "available says avail %x, on port %d\n",
                          static_cast<unsigned>(static_cast<unsigned short>(events)), fd);
    if (!(events & POLLRDNORM)) return 0;
    const auto waiting = driver.bytesWaiting();
    if (!waiting) return 0;
    return *waiting > 0 ? *waiting : 1;
}

int lastStatusDeviceType() {
    return deviceType.load();
}

}  // namespace halcyon
