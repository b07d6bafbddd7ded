// SPDX-License-Identifier: Apache-2.0
// Line-control extensions of a serial port: any rate with read-back, mark and space parity,
// RS-485, low latency, breaks of any length, buffer discard, queue counts and a drain that
// close or a time limit ends.
#include <chrono>
#include <optional>

#include "com_corvid_comm_HalcyonSerial.h"
#include "com_corvid_comm_NativeLineCalls.h"
#include "jni_util.h"
#include "serial/line_control.h"
#include "serial/receive/receive.h"

using namespace halcyon;

namespace {

// Class names use slashes because FindClass takes that form.
constexpr const char* kUnsupported = "tessera/comm/UnsupportedCommOperationException";
constexpr const char* kBadArgument = "java/lang/IllegalArgumentException";

// Turns a refusal into its Java exception; true when the outcome was a success.
bool report(JNIEnv* env, const linectl::Outcome& outcome) {
    // Each refusal listed here leaves a Java exception pending before false is returned, so a
    // caller that gets false only has to return and must make no further JNI calls that need a
    // clear state.
    switch (outcome.refusal) {
        case linectl::Refusal::None:
            return true;
        case linectl::Refusal::BadArgument:
            jni::throwException(env, kBadArgument, outcome.message.c_str());
            break;
        case linectl::Refusal::Unsupported:
            jni::throwException(env, kUnsupported, outcome.message.c_str());
            break;
        // An operation that failed and a port that was closed meanwhile raise the same exception
        // class; only the message tells them apart.
        case linectl::Refusal::Failed:
        case linectl::Refusal::Closed:
            jni::throwIOException(env, outcome.message.c_str());
            break;
    }
    return false;
}

// Stores `values` into the start of `out`, which must be long enough.
template <std::size_t N>
void storeInts(JNIEnv* env, jintArray out, const std::array<jint, N>& values) {
    // Both checks come before the write, so a rejected array is left unchanged.
    if (out == nullptr) {
        jni::throwException(env, "java/lang/NullPointerException", "out");
        return;
    }
    // With N = 5, an array of 4 is refused, while arrays of 5 or 8 are accepted. In a longer array
    // the elements after the first N keep their values.
    if (env->GetArrayLength(out) < static_cast<jsize>(N)) {
        jni::throwException(env, "java/lang/ArrayIndexOutOfBoundsException", "out too short");
        return;
    }
    env->SetIntArrayRegion(out, 0, static_cast<jsize>(N), values.data());
}

void applyLine(JNIEnv* env, jint handle, jint baud, jint dataBits, jint stopBitsTenths,
               jint parityLetter, jint flow, bool errorMarks, bool hangUpOnClose = true) {
    jni::withPortVoid(env, handle, [&](PortInfo& port) {
        const auto parity = linectl::parityFromLetter(parityLetter);
        if (!parity || flow < 0 || flow > 2) {
            jni::throwException(env, kBadArgument, "unknown parity or flow control");
            return;
        }
        const linectl::LineSettings settings{baud,
                                             dataBits,
                                             stopBitsTenths,
                                             *parity,
                                             static_cast<linectl::FlowControl>(flow),
                                             errorMarks,
                                             hangUpOnClose};
        report(env, linectl::applyLine(port, settings));
    });
}

// A line choice at open from Java: 0 leave it, 1 on, 2 off.
std::optional<linectl::LineAtOpen> lineAtOpen(jint code) {
    switch (code) {
        case 0:
            return linectl::LineAtOpen::Unchanged;
        case 1:
            return linectl::LineAtOpen::On;
        case 2:
            return linectl::LineAtOpen::Off;
        default:
            return std::nullopt;
    }
}

}  // namespace

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonSerial_nApplyLine(JNIEnv* env, jobject,
                                                                     jint handle, jint baud,
                                                                     jint dataBits,
                                                                     jint stopBitsTenths,
                                                                     jint parityLetter, jint flow) {
    // This form has no errorMarks parameter and always asks for marks. A caller that wants them
    // off has to use nApplyLineMarks.
    applyLine(env, handle, baud, dataBits, stopBitsTenths, parityLetter, flow, true);
}

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonSerial_nApplyLineMarks(
    JNIEnv* env, jobject, jint handle, jint baud, jint dataBits, jint stopBitsTenths,
    jint parityLetter, jint flow, jboolean errorMarks) {
    applyLine(env, handle, baud, dataBits, stopBitsTenths, parityLetter, flow,
              errorMarks != JNI_FALSE);
}

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonSerial_nApplyLineClose(
    JNIEnv* env, jobject, jint handle, jint baud, jint dataBits, jint stopBitsTenths,
    jint parityLetter, jint flow, jboolean errorMarks, jboolean dropLinesOnClose) {
    applyLine(env, handle, baud, dataBits, stopBitsTenths, parityLetter, flow,
              errorMarks != JNI_FALSE, dropLinesOnClose != JNI_FALSE);
}

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonSerial_nApplyOpenLines(
    JNIEnv* env, jobject, jint handle, jint dtr, jint rts, jboolean dropLinesOnClose) {
    jni::withPortVoid(env, handle, [&](PortInfo& port) {
        const auto dtrAtOpen = lineAtOpen(dtr);
        const auto rtsAtOpen = lineAtOpen(rts);
        if (!dtrAtOpen || !rtsAtOpen) {
            jni::throwException(env, kBadArgument, "unknown line state at open");
            return;
        }
        if (!report(env, linectl::applyLinesAtOpen(port, *dtrAtOpen, *rtsAtOpen))) return;
        report(env, linectl::applyHangUpOnClose(port, dropLinesOnClose != JNI_FALSE));
    });
}

JNIEXPORT jboolean JNICALL Java_com_corvid_comm_HalcyonSerial_nDropsLinesOnClose(JNIEnv* env,
                                                                                 jobject,
                                                                                 jint handle) {
    return jni::withPort(env, handle, jboolean{JNI_TRUE}, [&](PortInfo& port) -> jboolean {
        bool on = true;
        if (!report(env, linectl::readHangUpOnClose(port, on))) return JNI_TRUE;
        return on ? JNI_TRUE : JNI_FALSE;
    });
}

JNIEXPORT jboolean JNICALL Java_com_corvid_comm_HalcyonSerial_nErrorMarks(JNIEnv* env, jobject,
                                                                          jint handle) {
    // JNI_TRUE is only the filler for an unknown or closed handle. An IOException is pending in
    // that case, so Java code never receives the value.
    return jni::withPort(env, handle, jboolean{JNI_TRUE}, [&](PortInfo& port) -> jboolean {
        return errorMarks(port) ? JNI_TRUE : JNI_FALSE;
    });
}

JNIEXPORT jboolean JNICALL Java_com_corvid_comm_HalcyonSerial_nErrorCountsAvailable(JNIEnv* env,
                                                                                    jobject,
                                                                                    jint handle) {
    return jni::withPort(env, handle, jboolean{JNI_FALSE}, [&](PortInfo& port) -> jboolean {
        return errorCountsAvailable(port) ? JNI_TRUE : JNI_FALSE;
    });
}

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonSerial_nGetLine(JNIEnv* env, jobject,
                                                                   jint handle, jintArray out) {
    jni::withPortVoid(env, handle, [&](PortInfo& port) {
        linectl::LineSettings s;
        // The settings are copied out only after a successful read; on a refusal, out is not
        // touched and the exception is pending.
        if (report(env, linectl::readLine(port, s))) {
            // The order is a contract with the Java side: rate, data bits, stop bits, parity
            // letter, flow. It matches the parameter order of nApplyLine, and parity goes back as
            // a letter rather than as the enum's number.
            storeInts<5>(env, out,
                         {s.baud, s.dataBits, s.stopBitsTenths, linectl::parityLetter(s.parity),
                          static_cast<jint>(s.flow)});
        }
    });
}

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonSerial_nSetRs485(
    JNIEnv* env, jobject, jint handle, jboolean enabled, jboolean rtsOnSend, jboolean rtsAfterSend,
    jboolean receiveDuringTransmit, jint delayBeforeMs, jint delayAfterMs) {
    jni::withPortVoid(env, handle, [&](PortInfo& port) {
        // Initialised by position, with four booleans in a row: swapping two of them, here or in
        // the struct, would still compile and silently change the meaning. The delays are passed
        // on as given, and a refusal from applyRs485 is reported like the others.
        const linectl::Rs485Settings settings{enabled == JNI_TRUE,
                                              rtsOnSend == JNI_TRUE,
                                              rtsAfterSend == JNI_TRUE,
                                              receiveDuringTransmit == JNI_TRUE,
                                              delayBeforeMs,
                                              delayAfterMs};
        report(env, linectl::applyRs485(port, settings));
    });
}

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonSerial_nGetRs485(JNIEnv* env, jobject,
                                                                    jint handle, jintArray out) {
    jni::withPortVoid(env, handle, [&](PortInfo& port) {
        linectl::Rs485Settings s;
        if (report(env, linectl::readRs485(port, s))) {
            // Six elements in the parameter order of nSetRs485, so out needs room for six. The
            // four flags are stored as 1 or 0, followed by the two delays.
            storeInts<6>(env, out,
                         {s.enabled, s.rtsOnSend, s.rtsAfterSend, s.receiveDuringTransmit,
                          s.delayBeforeSendMs, s.delayAfterSendMs});
        }
    });
}

JNIEXPORT void JNICALL Java_com_corvid_comm_NativeLineCalls_nSetParityAfterDrain(
    JNIEnv* env, jclass, jint handle, jint parityLetter) {
    jni::withPortVoid(env, handle, [&](PortInfo& port) {
        const auto parity = linectl::parityFromLetter(parityLetter);
        if (!parity) {
            report(env, {linectl::Refusal::BadArgument, "unknown parity", 0});
            return;
        }
        report(env, linectl::applyParityAfterDrain(port, *parity));
    });
}

JNIEXPORT void JNICALL Java_com_corvid_comm_NativeLineCalls_nDriverCounters(JNIEnv* env, jclass,
                                                                            jint handle,
                                                                            jlongArray out) {
    jni::withPortVoid(env, handle, [&](PortInfo& port) {
        if (out == nullptr) {
            jni::throwException(env, "java/lang/NullPointerException", "out");
            return;
        }
        if (env->GetArrayLength(out) < 5) {
            jni::throwException(env, "java/lang/ArrayIndexOutOfBoundsException", "out too short");
            return;
        }
        os::ErrorCounters c;
        if (report(env, linectl::readDriverCounters(port, c))) {
            const jlong values[5] = {c.breaks, c.parity, c.framing, c.uartOverruns,
                                     c.bufferOverruns};
            env->SetLongArrayRegion(out, 0, 5, values);
        }
    });
}

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonSerial_nSetLowLatency(JNIEnv* env, jobject,
                                                                         jint handle, jboolean on) {
    jni::withPortVoid(env, handle, [&](PortInfo& port) {
        report(env, linectl::applyLowLatency(port, on == JNI_TRUE));
    });
}

JNIEXPORT jboolean JNICALL Java_com_corvid_comm_HalcyonSerial_nGetLowLatency(JNIEnv* env, jobject,
                                                                             jint handle) {
    return jni::withPort(env, handle, jboolean{JNI_FALSE}, [&](PortInfo& port) -> jboolean {
        bool on = false;
        // False is returned both for a refusal and for a port with low latency off; only the
        // refusal has an exception pending.
        if (!report(env, linectl::readLowLatency(port, on))) return JNI_FALSE;
        return on ? JNI_TRUE : JNI_FALSE;
    });
}

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonSerial_nSendBreakMillis(JNIEnv* env, jobject,
                                                                           jint handle,
                                                                           jint millis) {
    // The length is not judged here: sendBreakFor decides, and a BadArgument answer reaches Java
    // as IllegalArgumentException.
    jni::withPortVoid(env, handle,
                      [&](PortInfo& port) { report(env, linectl::sendBreakFor(port, millis)); });
}

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonSerial_nSetBreak(JNIEnv* env, jobject,
                                                                    jint handle, jboolean on) {
    // Unlike nSendBreakMillis, this passes a state and no duration, so the caller chooses on and
    // off in separate calls.
    jni::withPortVoid(
        env, handle, [&](PortInfo& port) { report(env, linectl::setBreak(port, on == JNI_TRUE)); });
}

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonSerial_nPurge(JNIEnv* env, jobject, jint handle,
                                                                 jboolean input, jboolean output) {
    jni::withPortVoid(env, handle, [&](PortInfo& port) {
        const bool in = input == JNI_TRUE;
        const bool out = output == JNI_TRUE;
        // With neither queue chosen there is nothing to do, and the call succeeds. The early
        // return is also needed by the selection below, which would take two false flags for
        // Output. A closed handle has already raised its IOException by this point.
        if (!in && !out) return;
        // Both flags become one request for Both instead of two discards; input alone gives Input,
        // and what remains is output alone.
        report(env, linectl::discard(port, in && out ? os::Queue::Both
                                           : in      ? os::Queue::Input
                                                     : os::Queue::Output));
    });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonSerial_nOutputQueue(JNIEnv* env, jobject,
                                                                       jint handle) {
    return jni::withPort(env, handle, jint{0}, [&](PortInfo& port) -> jint {
        int count = 0;
        // outputQueued fills count while report's argument is evaluated, so count is read only
        // after it was set. A result of 0 means an empty queue unless an exception is pending.
        return report(env, linectl::outputQueued(port, count)) ? count : 0;
    });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonSerial_nInputQueue(JNIEnv* env, jobject,
                                                                      jint handle) {
    return jni::withPort(env, handle, jint{0}, [&](PortInfo& port) -> jint {
        int count = 0;
        // Same pattern as nOutputQueue: a refusal gives 0 with its exception pending, so a plain 0
        // means that no input is waiting.
        return report(env, linectl::inputQueued(port, count)) ? count : 0;
    });
}

namespace {

// Drains within timeoutMillis (negative: no limit); a wake of `token` (null: none) ends the wait
// with false and is consumed.
jboolean drainWithin(JNIEnv* env, PortInfo& port, jint timeoutMillis, WaitToken* token) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeoutMillis >= 0) {
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
    }
    const linectl::DrainOutcome drained =
        linectl::drainPort(port, deadline, token != nullptr ? token->fd() : -1);
    if (!report(env, drained.outcome)) return JNI_FALSE;
    if (drained.woken) {
        token->consume();
        return JNI_FALSE;
    }
    return drained.timedOut ? JNI_FALSE : JNI_TRUE;
}

}  // namespace

JNIEXPORT jboolean JNICALL Java_com_corvid_comm_HalcyonSerial_nDrain(JNIEnv* env, jobject,
                                                                     jint handle,
                                                                     jint timeoutMillis) {
    return jni::withPort(env, handle, jboolean{JNI_FALSE}, [&](PortInfo& port) -> jboolean {
        return drainWithin(env, port, timeoutMillis, nullptr);
    });
}

JNIEXPORT jboolean JNICALL Java_com_corvid_comm_HalcyonSerial_nDrainWoken(JNIEnv* env, jobject,
                                                                          jint handle,
                                                                          jint timeoutMillis,
                                                                          jlong waitToken) {
    return jni::withPort(env, handle, jboolean{JNI_FALSE}, [&](PortInfo& port) -> jboolean {
        WaitTokenRef token;
        if (!jni::findWaitToken(env, waitToken, token)) return JNI_FALSE;
        return drainWithin(env, port, timeoutMillis, token.get());
    });
}
