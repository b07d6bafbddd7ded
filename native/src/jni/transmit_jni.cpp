// SPDX-License-Identifier: Apache-2.0
// Modem control, break and transmit of a serial port.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>

#include "com_corvid_comm_HalcyonSerial.h"
#include "contract_jni.h"
#include "jni_util.h"
#include "os/serial_ioctl.h"
#include "serial/line_control.h"
#include "serial/transmit.h"

using namespace halcyon;

namespace halcyon::jni {

SendDeadline sendDeadline(jint timeoutMillis) {
    if (timeoutMillis < 0) return std::nullopt;
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
}

bool sendBlock(JNIEnv* env, PortInfo& port, const std::uint8_t* bytes, std::size_t size,
               const SendDeadline& deadline, WaitToken* token, jint& done) {
    const int wakeFd = token != nullptr ? token->fd() : -1;
    const transmit::WriteResult result =
        transmit::writeAll(port.fd.get(), bytes, size, port.closeWakeup.fd(), deadline, wakeFd);
    done += static_cast<jint>(result.written);
    if (result.error == ETIMEDOUT) return false;
    if (result.error == EINTR) {
        token->consume();
        return false;
    }
    if (result.error == ECANCELED) {
        // A close ended the write: what the driver still holds for a device that does not
        // take it is discarded, as a drain's is, so that the descriptor's close does not wait
        // for it (a UART's close waits up to half a minute for its output).
        [[maybe_unused]] const int discarded = os::discardQueue(port.fd.get(), os::Queue::Output);
    }
    if (result.error != 0) {
        throwIOException(env, "write failed or incomplete");
        return false;
    }
    return true;
}

}  // namespace halcyon::jni

namespace {

// STATUS_* constants, read once, in the order of the modem line table.
jni::ConstantGroup<6> statusFlags({"STATUS_DTR", "STATUS_RTS", "STATUS_CTS", "STATUS_DSR",
                                   "STATUS_RI", "STATUS_CD"});

void setLine(JNIEnv* env, jint handle, int bit, jboolean on, const char* message) {
    jni::withPortVoid(env, handle, [&](PortInfo& port) {
        // Only exactly JNI_TRUE raises the line.
        if (transmit::setModemLines(port.fd.get(), bit, on == JNI_TRUE) != 0) {
            jni::throwIOException(env, message);
        }
    });
}

// Sends [offset, offset + length) of the array. With timeoutMillis >= 0 a write that cannot
// finish in that time returns the count sent so far without an exception, and so does a write
// that a wake of `token` (null: none) ends, which consumes the wake.
jint writeRange(JNIEnv* env, const PortRef& port, jbyteArray buffer, jint offset, jint length,
                jint timeoutMillis, WaitToken* token) {
    if (!jni::checkArrayRange(env, buffer, offset, length)) return -1;
    if (length == 0) return 0;
    const jni::SendDeadline deadline = jni::sendDeadline(timeoutMillis);
    jint done = 0;
    jni::forEachChunk(env, buffer, offset, length, [&](const std::uint8_t* bytes, std::size_t n) {
        return jni::sendBlock(env, *port, bytes, n, deadline, token, done);
    });
    return done;
}

jint writeRange(JNIEnv* env, jint handle, jbyteArray buffer, jint offset, jint length,
                jint timeoutMillis) {
    return jni::guarded(env, jint{-1}, [&]() -> jint {
        const PortRef port = jni::requirePort(env, handle);
        if (!port) return -1;
        return writeRange(env, port, buffer, offset, length, timeoutMillis, nullptr);
    });
}

}  // namespace

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonSerial_nativeSendBreak(JNIEnv* env, jobject,
                                                                          jint handle) {
    jni::withPortVoid(env, handle, [&](PortInfo& port) {
        if (transmit::sendBreak(port.fd.get()) != 0) {
            jni::throwIOException(env, "Error sending BRK (TCSBRK) in call to ioctl (JNI)");
        }
    });
}

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonSerial_nativeSetDTR(JNIEnv* env, jobject,
                                                                       jint handle, jboolean on) {
    setLine(env, handle, transmit::kModemDtr, on,
            "Error setting DTR (TIOCMBIS) in ioctl call(JNI)");
}

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonSerial_nativeSetRTS(JNIEnv* env, jobject,
                                                                       jint handle, jboolean on) {
    setLine(env, handle, transmit::kModemRts, on,
            "Error setting RTS (TIOCMBIS) in ioctl call(JNI)");
}

namespace {

// The modem lines as the Java side's status flags. A failed query returns 0 without an
// exception, or with `failuresThrow` throws IOException saying why ("device hung up", "device
// removed"), so that it never reads as all lines low; that query does not ask a device that has
// hung up (readPortModemLines). A device without modem lines gives 0.
jint statusFlagsOf(JNIEnv* env, jobject self, jint handle, bool failuresThrow) {
    return jni::withPort(env, handle, jint{0}, [&](PortInfo& port) -> jint {
        const transmit::ModemLines lines =
            failuresThrow ? readPortModemLines(port) : transmit::readModemLines(port.fd.get());
        if (lines.error != 0 && failuresThrow) {
            const char* ended = deviceEndMessage(currentDeviceEnd(port));
            jni::throwIOException(
                env, ended != nullptr ? ended : "Cannot read the modem lines (TIOCMGET)");
            return 0;
        }
        if (!lines.bits) return 0;
        // A missing constant leaves NoSuchFieldError pending and its slot at -1; the mapping
        // itself makes no JNI call.
        statusFlags.ensureLoaded(env, self);
        transmit::StatusValues values{};
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = statusFlags[i];
        return transmit::mapStatusFlags(*lines.bits, values);
    });
}

}  // namespace

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonSerial_getStatusFlags(JNIEnv* env, jobject self,
                                                                         jint handle) {
    return statusFlagsOf(env, self, handle, false);
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonSerial_nModemLines(JNIEnv* env, jobject self,
                                                                      jint handle) {
    return statusFlagsOf(env, self, handle, true);
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonSerial_write(JNIEnv* env, jobject, jint handle,
                                                                jbyteArray buffer, jint offset,
                                                                jint length) {
    return writeRange(env, handle, buffer, offset, length, -1);
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonSerial_nWriteTimed(JNIEnv* env, jobject,
                                                                      jint handle,
                                                                      jbyteArray buffer,
                                                                      jint offset, jint length,
                                                                      jint timeoutMillis) {
    return writeRange(env, handle, buffer, offset, length, timeoutMillis);
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonSerial_flush(JNIEnv* env, jobject, jint handle) {
    return jni::withPort(env, handle, jint{-1}, [&](PortInfo& port) -> jint {
        // Watches the output queue with the close wake-up in the poll set, so that a close ends
        // a drain that flow control holds.
        return linectl::drainPort(port, std::nullopt).outcome ? 0 : -1;
    });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonSerial_nSend(JNIEnv* env, jobject, jint handle,
                                                                jbyteArray buffer, jint offset,
                                                                jint length, jint timeoutMillis,
                                                                jlong waitToken) {
    return jni::guarded(env, jint{-1}, [&]() -> jint {
        const PortRef port = jni::requirePort(env, handle);
        if (!port) return -1;
        WaitTokenRef token;
        if (!jni::findWaitToken(env, waitToken, token)) return -1;
        return writeRange(env, port, buffer, offset, length, timeoutMillis, token.get());
    });
}
