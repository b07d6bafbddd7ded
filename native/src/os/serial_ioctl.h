// SPDX-License-Identifier: Apache-2.0
// Line-control requests of a tty device beyond termios: queue counts, buffer discard, break
// condition, exclusive mode, RS-485 mode, the driver's UART description and low-latency flag,
// and the USB adapters' latency timer in sysfs. Each call returns 0 or an errno value and never
// throws; the logic above decides what a refusal means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace halcyon::os {

// Bytes written and not yet sent by the driver (TIOCOUTQ), or -errno.
int outputQueueBytes(int fd);
// Bytes received by the driver and not yet read (FIONREAD), or -errno.
int inputQueueBytes(int fd);

enum class Queue { Input, Output, Both };
// Discards what the driver holds in the queue(s) (tcflush).
int discardQueue(int fd, Queue which);

// Puts the line into the break condition or takes it out (TIOCSBRK / TIOCCBRK).
int setBreakCondition(int fd, bool on);

// Exclusive mode (TIOCEXCL / TIOCNXCL): while on, further opens of the tty fail with EBUSY for
// processes without CAP_SYS_ADMIN.
int setExclusive(int fd, bool on);
// Whether exclusive mode is on (TIOCGEXCL): 1, 0 or -errno.
int exclusive(int fd);

// True for the slave side of a pseudo-terminal (by its device number).
bool isPseudoTerminal(int fd);

// The driver's RS-485 settings (struct serial_rs485) in plain types.
struct Rs485Config {
    std::uint32_t flags = 0;  // SER_RS485_* bits
    std::uint32_t delayRtsBeforeSendMs = 0;
    std::uint32_t delayRtsAfterSendMs = 0;
    bool operator==(const Rs485Config&) const = default;
};
// The SER_RS485_* bits the logic uses.
struct Rs485Bits {
    std::uint32_t enabled, rtsOnSend, rtsAfterSend, rxDuringTx;
};
Rs485Bits rs485Bits();
int readRs485(int fd, Rs485Config& out);
// Applies `config`; the kernel writes what it kept back into `config`.
int writeRs485(int fd, Rs485Config& config);

// The part of the driver's serial_struct the logic uses.
struct UartInfo {
    int type = 0;  // PORT_* (0: unknown, as USB adapters report)
    int baudBase = 0;
    bool lowLatency = false;
};
int readUartInfo(int fd, UartInfo& out);
// Sets or clears ASYNC_LOW_LATENCY (read, change the flag, write back).
int writeLowLatency(int fd, bool on);

// The driver's own error counters (TIOCGICOUNT), counted since the driver set the port up.
// Drivers that keep none (a pseudo-terminal) refuse the request.
struct ErrorCounters {
    long long breaks = 0;
    long long parity = 0;
    long long framing = 0;
    long long overruns = 0;        // the UART's and the driver's buffer overruns together
    long long uartOverruns = 0;    // the UART's receive FIFO overran
    long long bufferOverruns = 0;  // the driver's buffer was full
};
int readErrorCounters(int fd, ErrorCounters& out);

// The USB adapter's latency timer attribute of the tty behind `fd` under `sysRoot` (normally
// "/sys"), or nullopt when the driver offers none.
std::optional<std::string> latencyTimerPath(int fd, const std::string& sysRoot = "/sys");
// Reads or writes the timer in milliseconds; -errno on failure.
int readLatencyTimer(const std::string& path);
int writeLatencyTimer(const std::string& path, int millis);

}  // namespace halcyon::os
