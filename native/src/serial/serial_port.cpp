// SPDX-License-Identifier: Apache-2.0
#include "serial/serial_port.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "common/diagnostics.h"
#include "os/serial_ioctl.h"
#include "session/port_map.h"

namespace halcyon {

int openSerialPort(const std::string& name) {
    // A name with a NUL in it names no device: the system would see only the part before it.
    if (name.find('\0') != std::string::npos) return -ENOENT;
    const std::string path = translatePortName(name);
    os::OpenResult opened = os::openSerialDevice(path);
    if (!opened.fd) return -opened.error;
    if (!os::lockDeviceExclusive(opened.fd.get())) return -1;  // descriptor closed on return
    // The locks only stop programs that look for them: exclusive mode also refuses programs
    // that open the tty without locking and would take its input. A device that is no tty has
    // no such mode, and the locks still hold.
    [[maybe_unused]] const int exclusive = os::setExclusive(opened.fd.get(), true);

    PortRef port;
    try {
        port = std::make_shared<PortInfo>(std::move(opened.fd));
    } catch (const std::bad_alloc&) {
        throw PortResourceError("Insufficient Memory");
    }
    if (port->mutex.initError() != 0) throw PortResourceError("Can't create mutex");
    if (port->cond.initError() != 0) throw PortResourceError("Can't create condition");
    for (const os::Wakeup* wakeup : {&port->closeWakeup, &port->roomWakeup}) {
        if (!wakeup->valid()) {
            // Out of descriptors (EMFILE, ENFILE) or memory: say so, not "condition".
            throw PortResourceError(std::string("Can't create wake-up descriptor: ") +
                                    std::strerror(wakeup->error()));
        }
    }
    if (!port->complete()) throw PortResourceError("Can't create condition");
    return allports().insert(std::move(port));
}

void closeSerialPort(int handle) {
    PortRef port = allports().unlink(handle);
    if (!port) {
        diagnostics::printErr("nativeClose: Cannot find port info\n");
        return;
    }
    int rc = port_lock(*port);
    if (rc != 0) {
        diagnostics::printErr("nativeClose: Error %d locking mutex\n", rc);
        return;
    }
    port->isOpen.store(0);
    // Before the descriptor can be closed: the hub lets go of it, and parked waiters wake.
    noticePortClosed(*port);
    // Others may open the device as soon as we let go of it.
    [[maybe_unused]] const int shared = os::setExclusive(port->fd.get(), false);
    port->cond.broadcast();
    port->lease.wakeLoop();
    port->closeWakeup.signal();
    rc = port_unlock(*port);
    if (rc != 0) diagnostics::printErr("nativeClose: Err %d unlocking mutex\n", rc);
}

}  // namespace halcyon
