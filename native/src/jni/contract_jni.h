// SPDX-License-Identifier: Apache-2.0
// The receive and the send of the port contract's natives, one each for the array entry points
// (receive_jni.cpp, transmit_jni.cpp) and the direct buffer ones (direct_buffer_jni.cpp).
#pragma once

#include <jni.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "serial/port_info.h"
#include "serial/receive/receive.h"
#include "serial/wait_token.h"

namespace halcyon::jni {

// Runs `request` on the port into `sink` with the waits of `token` (its wake ends them), and
// returns what it took; nullopt with IOException pending when a close came before any byte was
// taken (bytes taken are the caller's: they are returned, and the next call reports the close).
std::optional<ReceiveOutcome> receiveForJava(JNIEnv* env, const PortRef& port, WaitToken* token,
                                             ReadSink& sink, const ReceiveRequest& request);

// A receive's result for Java: (count << 32) | why.
inline jlong receiveResult(const ReceiveOutcome& outcome) {
    return (static_cast<jlong>(outcome.count) << 32) | static_cast<jlong>(outcome.why);
}

using SendDeadline = std::optional<std::chrono::steady_clock::time_point>;

// The deadline of a send `timeoutMillis` from now; none for a negative timeout.
SendDeadline sendDeadline(jint timeoutMillis);

// Writes one block of a send, adding the count the device took to `done`. The deadline and a
// wake of `token` (null: none), which it consumes, end it early without an exception; so does a
// close, which also discards what the driver still holds; a failed write throws IOException.
// True when the whole block went and the send goes on with the next.
bool sendBlock(JNIEnv* env, PortInfo& port, const std::uint8_t* bytes, std::size_t size,
               const SendDeadline& deadline, WaitToken* token, jint& done);

}  // namespace halcyon::jni
