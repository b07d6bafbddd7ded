// SPDX-License-Identifier: Apache-2.0
// Letting the device go after its end while the bytes received stay readable (the design is
// described in receive.h).
#include <algorithm>
#include <cstring>
#include <memory>

#include "os/os.h"
#include "os/serial_ioctl.h"
#include "serial/receive/receive.h"

namespace halcyon {
namespace {

// Decodes every undecoded device byte into the ring, first making the ring large enough (a
// device byte decodes to at most one ring byte). Call with the lock, after the loop ended.
void holdAllReceived(PortInfo& port) {
    const int pending = port.rawEnd - port.rawStart;
    if (pending == 0) return;
    const int needed = port.ringCount + pending;
    if (needed > port.ringSize) {
        auto bigger =
            std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(needed));
        const int first = std::min(port.ringCount, port.ringSize - port.ringHead);
        std::memcpy(bigger.get(), port.ringBuf.get() + port.ringHead,
                    static_cast<std::size_t>(first));
        std::memcpy(bigger.get() + first, port.ringBuf.get(),
                    static_cast<std::size_t>(port.ringCount - first));
        port.ringBuf = std::move(bigger);
        port.ringHead = 0;
        port.ringSize = needed;
    }
    decodePending(port);
    port.cond.broadcast();
}

// Gives up the device behind `port.fd`: exclusive mode, the locks, queued output (so that the
// last close does not wait for it), then the descriptor itself, behind the stand-in. Without
// the lock: each step may wait on the driver. 0 or errno of the replacement.
int letDeviceGo(PortInfo& port) {
    const int fd = port.fd.get();
    [[maybe_unused]] const int shared = os::setExclusive(fd, false);
    [[maybe_unused]] const int discarded = os::discardQueue(fd, os::Queue::Output);
    [[maybe_unused]] const int unlocked = os::unlockDevice(fd);
    return os::replaceWithHungUpStandIn(fd);
}

}  // namespace

ReleaseOutcome releaseDevice(PortInfo& port) {
    {
        PortLock lock(port);
        if (const int rc = lock.lock(); rc != 0) return {ReleaseStatus::Failed, rc};
        if (port.deviceReleased.load()) return {ReleaseStatus::Released, 0};
        if (!receiveEnded(port)) {
            if (!port.receiveLoopActive.load() || port.isOpen.load() == 0) {
                return {ReleaseStatus::NotEnded, 0};
            }
            port.releaseAsked = true;
            return {ReleaseStatus::Deferred, 0};
        }
        holdAllReceived(port);
        // What the end was, looked at for the last time on the device itself.
        port.deviceEnd.store(currentDeviceEnd(port));
        port.deviceReleased.store(true);
    }
    if (const int error = letDeviceGo(port); error != 0) return {ReleaseStatus::Failed, error};
    return {ReleaseStatus::Released, 0};
}

void releaseDeviceIfAsked(PortInfo& port) {
    {
        PortLock lock(port);
        if (lock.lock() != 0 || !port.releaseAsked || !receiveEnded(port)) return;
        port.releaseAsked = false;
    }
    releaseDevice(port);
}

}  // namespace halcyon
