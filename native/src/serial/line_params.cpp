// SPDX-License-Identifier: Apache-2.0
#include "serial/line_params.h"

#include <termios.h>

#include <cerrno>
#include <cstdio>

#include "common/diagnostics.h"

namespace halcyon::line {

// Translates between the Java side's constants and terminal flag bits by walking paired arrays
// index for index, and computes new settings as plain values before the device is touched.
// planSettings edits a copy of the current settings in a fixed order: raw mode, then rate and
// character frame, then flow control. applyOrRestore puts such settings on the device or falls
// back to the saved ones, and the query functions read the same arrays in the other direction. The
// remembered hardware keys travel beside the settings, because CRTSCTS alone cannot tell the
// inbound key from the outbound one.
const std::array<int, kBaudEntries> baudrate_key = {
    50,      75,      110,     134,     150,     200,     300,     600,     1200,   2400,   4800,
    9600,    19200,   38400,   57600,   115200,  153600,  230400,  460800,  500000, 576000, 921600,
    1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000, 0};

// 153600 gets the "other speed" code; it is filled in at first use because the code lives in
// the kernel header (see otherSpeedCode()).
const std::array<std::uint32_t, kBaudEntries> baudrate_value = {
    B50,      B75,      B110,     B134,     B150,     B200,     B300,     B600,
    B1200,    B2400,    B4800,    B9600,    B19200,   B38400,   B57600,   B115200,
    0,        B230400,  B460800,  B500000,  B576000,  B921600,  B1000000, B1152000,
    B1500000, B2000000, B2500000, B3000000, B3500000, B4000000, 0};

// The order matters to mapSerialValues, which keeps the last match: CS8 contains the bits of CS6
// and CS7, so it has to come after them.
const std::array<std::uint32_t, 4> databits_value = {CS5, CS6, CS7, CS8};
// 1.5 and 2 stop bits share CSTOPB, so a port set to 1.5 reads back as 2, the later entry.
const std::array<std::uint32_t, 3> stopbits_value = {0, CSTOPB, CSTOPB};
// Odd parity includes the even entry's PARENB and therefore has to stay last for the read-back to
// find it.
const std::array<std::uint32_t, 3> parity_value = {0, PARENB, PARENB | PARODD};
const std::array<std::uint32_t, 4> hard_flowctrl_value = {CRTSCTS, CRTSCTS, 0, 0};
// IXOFF lets the port pause the sender (inbound), IXON lets the sender pause the port (outbound).
const std::array<std::uint32_t, 4> soft_flowctrl_value = {0, 0, IXOFF, IXON};

namespace {

// Has to follow the position of 153600 in baudrate_key when rates are inserted before it.
constexpr std::size_t kRate153600 = 16;
constexpr std::uint32_t kBaseControl = CREAD | HUPCL;
// With PARMRK, and without IGNPAR, a byte received in error arrives as 0xFF 0x00 and the byte, so
// whatever reads the port has to decode these marks.
constexpr std::uint32_t kRawInput = PARMRK | INPCK;

// The speed code at a table index (the one entry without a constant is resolved here).
std::uint32_t speedCodeAt(std::size_t i) {
    return i == kRate153600 ? os::otherSpeedCode() : baudrate_value[i];
}

}  // namespace

// A rate of 0 also gives 0, since the loop stops at the end marker before comparing it.
std::uint32_t mapBaudParam(int rate) {
    for (std::size_t i = 0; baudrate_key[i] != 0; ++i) {
        if (baudrate_key[i] == rate) return speedCodeAt(i);
    }
    return 0;
}

// The "other speed" code comes back as 153600 whatever the real rate is, so queryBaudRate handles
// that code before calling this.
int mapBaudValue(std::uint32_t code) {
    for (std::size_t i = 0; baudrate_key[i] != 0; ++i) {
        if (speedCodeAt(i) == code) return baudrate_key[i];
    }
    return -1;
}

std::optional<std::uint32_t> mapSerialParams(ParamKind kind, std::span<const int> keys,
                                             std::span<const std::uint32_t> values, int javaValue) {
    // Flow control has no failure case: a value that shares no bit with the keys gives 0, which is
    // why planSettings dereferences this result unchecked.
    if (kind == ParamKind::FlowControl) {
        std::uint32_t bits = 0;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if ((keys[i] & javaValue) > 0) bits |= values[i];
        }
        return bits;
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == javaValue) return values[i];
    }
    return std::nullopt;
}

int mapSerialValues(ParamKind kind, std::span<const int> keys,
                    std::span<const std::uint32_t> values, std::uint32_t word) {
    if (kind == ParamKind::FlowControl) {
        int result = 0;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if ((values[i] & word) != 0) result |= keys[i];
        }
        return result;
    }
    bool found = false;
    int result = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // An entry of 0 matches any word and so acts as the default until a later entry matches.
        // For PARENB | PARODD all three parity entries match and the odd key, the last, is
        // returned.
        if ((word & values[i]) == values[i]) {
            result = keys[i];
            found = true;
        }
    }
    if (found) return result;
    if (!keys.empty() && values[0] == 0) return keys[0];
    diagnostics::printOut(diagnostics::Kind::error, "map serial value -- not possible\n");
    return 0;
}

const char* messageFor(ParamError error) {
    switch (error) {
        case ParamError::BaudRate:
            return "Baud rate not supported";
        case ParamError::DataBits:
            return "databit value not supported";
        case ParamError::StopBits:
            return "stopbit value not supported";
        case ParamError::Parity:
            return "parity value not supported";
    }
    return "line parameter not supported";
}

// An unsupported rate needs no keys because planSettings refuses it before looking at them. The
// rate decides alone when one is given, even if flow control is requested too.
bool needsKeyTables(const ParamRequest& request) {
    if (request.baud != -1) return mapBaudParam(request.baud) != 0;
    return request.flowControl != -1;
}

ParamPlan planSettings(const os::LineTermios& current, const ParamRequest& request,
                       const KeyTables& keys, int hardFlowKeys, bool speedByNumber) {
    ParamPlan plan{current, hardFlowKeys, {}};
    os::LineTermios& t = plan.settings;

    if (request.raw) {
        // Replacing the whole input word also clears IXON and IXOFF, so a raw request that keeps
        // flow control at -1 still ends software flow control.
        t.iflag = kRawInput;
        t.oflag = 0;
        t.lflag = 0;
        // With VMIN 1 and VTIME 0 a blocking read waits without a time limit for the first byte.
        t.cc[VMIN] = 1;
        t.cc[VTIME] = 0;
    }

    if (request.baud != -1) {
        const std::uint32_t code = mapBaudParam(request.baud);
        if (code == 0 || (code == os::otherSpeedCode() && !speedByNumber)) {
            plan.errors.push_back(ParamError::BaudRate);
            // The control word is still untouched here, but raw mode may already be in the copy,
            // so a plan with errors must not be applied.
            return plan;
        }
        // A new control word: every other bit goes, CLOCAL and hardware flow control included.
        t.cflag = kBaseControl;
        const auto parity =
            mapSerialParams(ParamKind::Parity, keys.parity_key, parity_value, request.parity);
        const auto stop = mapSerialParams(ParamKind::StopBits, keys.stopbits_key, stopbits_value,
                                          request.stopBits);
        const auto data = mapSerialParams(ParamKind::DataBits, keys.databits_key, databits_value,
                                          request.dataBits);
        if (!parity) plan.errors.push_back(ParamError::Parity);
        if (!stop) plan.errors.push_back(ParamError::StopBits);
        if (!data) plan.errors.push_back(ParamError::DataBits);
        // Checked after all three lookups so that one call reports each bad frame parameter; past
        // this point the three optionals hold values.
        if (!plan.errors.empty()) return plan;
        t.cflag |= *parity | *stop | *data | code;
        // The input speed bits stay 0: input runs at the output speed.
        t.ospeed = static_cast<std::uint32_t>(request.baud);
        t.ispeed = t.ospeed;
        // The new control word dropped CRTSCTS, so the remembered keys go with it; the flow
        // control step below may set both again.
        plan.hardFlowKeys = 0;
    }

    if (request.flowControl != -1) {
        const int flow = request.flowControl;
        // Cleared before the new bits are added, so a request of 0 switches flow control off.
        t.cflag &= ~static_cast<std::uint32_t>(CRTSCTS);
        t.cflag |=
            *mapSerialParams(ParamKind::FlowControl, keys.flowctrl_key, hard_flowctrl_value, flow);
        t.iflag &= ~static_cast<std::uint32_t>(IXON | IXOFF);
        t.iflag |=
            *mapSerialParams(ParamKind::FlowControl, keys.flowctrl_key, soft_flowctrl_value, flow);
        // With only the inbound key set, CRTSCTS goes on and kHardFlowIn (1) is remembered, so
        // queryFlowControl later reports the inbound key alone.
        plan.hardFlowKeys = ((keys.flowctrl_key[0] & flow) > 0 ? kHardFlowIn : 0) |
                            ((keys.flowctrl_key[1] & flow) > 0 ? kHardFlowOut : 0);
    }
    return plan;
}

int applyOrRestoreError(int fd, const os::LineTermios& settings, const os::LineTermios& saved,
                        ApplyFn apply) {
    errno = 0;
    if (apply(fd, settings)) return 0;
    const int error = errno != 0 ? errno : EIO;
    [[maybe_unused]] const bool restored = apply(fd, saved);
    return error;
}

bool applyOrRestore(int fd, const os::LineTermios& settings, const os::LineTermios& saved,
                    ApplyFn apply) {
    return applyOrRestoreError(fd, settings, saved, apply) == 0;
}

int queryBaudRate(const os::LineTermios& settings) {
    const std::uint32_t code = settings.cflag & CBAUD;
    if (code == os::otherSpeedCode()) {
        // A rate set by number counts only when it is one the port accepts.
        const auto rate = static_cast<int>(settings.ospeed);
        // A device set by number to 250000 gives -1, as that rate is not in the table, while
        // 153600 is returned as it is.
        return rate > 0 && mapBaudParam(rate) != 0 ? rate : -1;
    }
    return mapBaudValue(code);
}

int queryDataBits(const os::LineTermios& settings, const KeyTables& keys) {
    return mapSerialValues(ParamKind::DataBits, keys.databits_key, databits_value, settings.cflag);
}

int queryStopBits(const os::LineTermios& settings, const KeyTables& keys) {
    return mapSerialValues(ParamKind::StopBits, keys.stopbits_key, stopbits_value, settings.cflag);
}

int queryParity(const os::LineTermios& settings, const KeyTables& keys) {
    return mapSerialValues(ParamKind::Parity, keys.parity_key, parity_value, settings.cflag);
}

int queryFlowControl(const os::LineTermios& settings, const KeyTables& keys, int hardFlowKeys) {
    int hard = 0;
    if ((settings.cflag & CRTSCTS) != 0) {
        // CRTSCTS stands for both keys; report the ones that were set, or both when the bit
        // was set by someone else.
        const int remembered = hardFlowKeys != 0 ? hardFlowKeys : (kHardFlowIn | kHardFlowOut);
        if (remembered & kHardFlowIn) hard |= keys.flowctrl_key[0];
        if (remembered & kHardFlowOut) hard |= keys.flowctrl_key[1];
    }
    const int soft = mapSerialValues(ParamKind::FlowControl, keys.flowctrl_key, soft_flowctrl_value,
                                     settings.iflag);
    if (hard == -1 || soft == -1) return 0;
    return hard | soft;
}

}  // namespace halcyon::line
