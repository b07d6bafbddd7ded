// SPDX-License-Identifier: Apache-2.0
// Line parameters of a serial port: the tables that translate the Java side's constants to and
// from terminal flag bits, the raw receive mode, and the pure rules that turn a request into new
// settings and settings into the Java side's answers. Works on plain records; the JNI layer
// reads and writes the device.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "os/termios2_linux.h"

namespace halcyon::line {

// Baud rates the port accepts and their speed codes, ending in the 0 -> 0 marker. 153600 has
// no speed constant and is set by number (the "other speed" code).
inline constexpr std::size_t kBaudEntries = 31;
extern const std::array<int, kBaudEntries> baudrate_key;
extern const std::array<std::uint32_t, kBaudEntries> baudrate_value;

// Terminal bits per parameter, index for index with the Java keys of the same kind.
extern const std::array<std::uint32_t, 4> databits_value;
extern const std::array<std::uint32_t, 3> stopbits_value;
extern const std::array<std::uint32_t, 3> parity_value;
// Both hardware keys are realised by CRTSCTS (Linux has no separate inbound bit).
extern const std::array<std::uint32_t, 4> hard_flowctrl_value;
extern const std::array<std::uint32_t, 4> soft_flowctrl_value;

// The Java side's constants, in the order they are read by name. All 0 until filled.
struct KeyTables {
    std::array<int, 4> databits_key{};  // DATABITS_5, _6, _7, _8
    std::array<int, 3> stopbits_key{};  // STOPBITS_1, _1_5, _2
    std::array<int, 3> parity_key{};    // PARITY_NONE, _EVEN, _ODD
    std::array<int, 4> flowctrl_key{};  // FLOWCONTROL_RTSCTS_IN, _RTSCTS_OUT, _XONXOFF_IN, _OUT
};

enum class ParamKind { DataBits = 0, StopBits = 1, Parity = 2, FlowControl = 3 };

// Speed code of a rate, or 0 when the rate is not supported.
std::uint32_t mapBaudParam(int rate);
// Rate of a speed code, or -1 when the code is not in the table.
int mapBaudValue(std::uint32_t code);

// Terminal bits for a Java value. Kinds 0-2: the value at the first matching key, or nullopt
// when no key matches. Kind 3 (a bit set): OR of the values whose key shares a bit with it.
std::optional<std::uint32_t> mapSerialParams(ParamKind kind, std::span<const int> keys,
                                             std::span<const std::uint32_t> values, int javaValue);
// Java key for the bits of a termios word. Kinds 0-2: the key of the last entry whose bits are
// all present. Kind 3: OR of the keys of all entries sharing a bit with the word.
int mapSerialValues(ParamKind kind, std::span<const int> keys,
                    std::span<const std::uint32_t> values, std::uint32_t word);

// Hardware flow-control keys a port remembers: which of RTSCTS_IN and RTSCTS_OUT were set.
inline constexpr int kHardFlowIn = 1;
inline constexpr int kHardFlowOut = 2;

// One setNativeSerialPortParams call. -1 for baud or flowControl keeps that setting; data
// bits, stop bits and parity are applied only together with a baud rate.
struct ParamRequest {
    bool raw = false;
    int baud = -1;
    int dataBits = 0;
    int stopBits = 0;
    int parity = 0;
    int flowControl = -1;
};

enum class ParamError { BaudRate, DataBits, StopBits, Parity };

// The message for Java of an unsupported parameter.
const char* messageFor(ParamError error);

// New settings for a request, or the unsupported parameters (in the order they were mapped:
// baud rate alone, else parity, stop bits, data bits). With errors nothing is to be applied.
struct ParamPlan {
    os::LineTermios settings;
    int hardFlowKeys = 0;
    std::vector<ParamError> errors;
};

// True when the request reaches the parameter mapping, which needs the key tables filled.
bool needsKeyTables(const ParamRequest& request);

// `speedByNumber` false: the system sets rates by speed code only (os::speedByNumberSupported),
// so a rate without a code is refused like one outside the table.
ParamPlan planSettings(const os::LineTermios& current, const ParamRequest& request,
                       const KeyTables& keys, int hardFlowKeys, bool speedByNumber = true);

// Applies `settings` with `apply`; when that fails, applies `saved` the same way (its own failure
// is ignored) and returns false. The one way the line is changed, here and in line control
// (linectl::applyLine).
using ApplyFn = bool (*)(int fd, const os::LineTermios& settings);
bool applyOrRestore(int fd, const os::LineTermios& settings, const os::LineTermios& saved,
                    ApplyFn apply = os::applyLineTermiosFlush);
// As applyOrRestore: 0, or the errno of the failed apply (EIO when it set none).
int applyOrRestoreError(int fd, const os::LineTermios& settings, const os::LineTermios& saved,
                        ApplyFn apply = os::applyLineTermiosFlush);

// The answers of the five queries.
int queryBaudRate(const os::LineTermios& settings);
int queryDataBits(const os::LineTermios& settings, const KeyTables& keys);
int queryStopBits(const os::LineTermios& settings, const KeyTables& keys);
int queryParity(const os::LineTermios& settings, const KeyTables& keys);
int queryFlowControl(const os::LineTermios& settings, const KeyTables& keys, int hardFlowKeys);

}  // namespace halcyon::line
