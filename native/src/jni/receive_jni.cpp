// SPDX-License-Identifier: Apache-2.0
// Receive path entry points: the receive loop, the blocking read and the receive, availability,
// the event waits, the break and parity counters, the framing byte, the release of an ended
// device and the wait tokens.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "com_corvid_comm_HalcyonSerial.h"
#include "jni_util.h"
#include "serial/receive/receive.h"
#include "serial/wait_token.h"

using namespace halcyon;

namespace {

// Stores ring blocks straight into the caller's range of the Java array: only the bytes the
// read takes are written, never the rest of the array. The range was checked first, so a store
// does not fail; if one did, its exception stays pending and no further JNI call is made.
class ArrayRangeSink final : public ReadSink {
public:
    ArrayRangeSink(JNIEnv* env, jbyteArray array, jint offset)
        : env_(env), array_(array), offset_(offset) {}
    void store(const std::uint8_t* bytes, int count, int at) override {
        if (!failed_) failed_ = !jni::storeBytes(env_, array_, offset_ + at, bytes, count);
    }

private:
    JNIEnv* env_;
    jbyteArray array_;
    jint offset_;
    bool failed_ = false;
};

}  // namespace

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonSerial_nReaderThread(JNIEnv* env, jobject,
                                                                        jint handle) {
    return jni::guarded(env, jint{-1}, [&] { return jint{runReceiveLoopForHandle(handle)}; });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonSerial_nCheckBreak(JNIEnv* env, jobject,
                                                                      jint handle) {
    return jni::withPort(env, handle, jint{0},
                         [](PortInfo& port) -> jint { return takeBreakCount(port); });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonSerial_nCheckParityErrors(JNIEnv* env, jobject,
                                                                             jint handle) {
    return jni::withPort(env, handle, jint{0},
                         [](PortInfo& port) -> jint { return takeParityErrorCount(port); });
}

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonSerial_nSetFramingByte(JNIEnv* env, jobject,
                                                                          jint handle, jint value) {
    jni::withPortVoid(env, handle, [&](PortInfo& port) { setFramingByte(port, value); });
}

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonSerial_nClearFramingByte(JNIEnv* env, jobject,
                                                                            jint handle) {
    jni::withPortVoid(env, handle, [](PortInfo& port) { clearFramingByte(port); });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonSerial_read(JNIEnv* env, jobject, jint handle,
                                                               jbyteArray buffer, jint offset,
                                                               jint length, jint timeoutMillis,
                                                               jint threshold) {
    return jni::withPort(env, handle, jint{0}, [&](PortInfo& port) -> jint {
        if (!jni::checkArrayRange(env, buffer, offset, length)) return 0;
        ArrayRangeSink sink(env, buffer, offset);
        const ReadOutcome outcome = readFromRing(port, sink, length, timeoutMillis, threshold);
        // Bytes already stored into the array are the caller's: they are returned, and the
        // close is reported by the next call.
        if (outcome.portClosed && outcome.total == 0) {
            jni::throwIOException(env, "Port closed while reading");
            return 0;
        }
        // After a hang-up, once every byte received before has been read: end of stream.
        if (outcome.endOfInput && outcome.total == 0) return -1;
        return outcome.total;
    });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonSerial_available(JNIEnv* env, jobject,
                                                                    jint handle) {
    return jni::withPort(env, handle, jint{0},
                         [](PortInfo& port) -> jint { return availableBytes(port); });
}

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonSerial_nWaitForEvent(JNIEnv* env, jobject,
                                                                        jint handle) {
    jni::withPortVoid(env, handle, [](PortInfo& port) { waitForEvent(port); });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonSerial_nDeviceEnd(JNIEnv* env, jobject,
                                                                     jint handle) {
    return jni::guarded(env, jint{0}, [&]() -> jint {
        PortRef port = jni::requirePort(env, handle);
        if (!port) return 0;
        return static_cast<jint>(currentDeviceEnd(*port));
    });
}

namespace {

// Collects what a receive takes, under the port's lock, in memory of the call's own; the copy
// into the Java array comes after, without the lock.
class BufferSink final : public ReadSink {
public:
    explicit BufferSink(jint length) {
        bytes.reserve(static_cast<std::size_t>(std::min<jint>(length, 2 * kRingSize)));
    }
    void store(const std::uint8_t* data, int count, int at) override {
        bytes.resize(static_cast<std::size_t>(at + count));
        std::memcpy(bytes.data() + at, data, static_cast<std::size_t>(count));
    }
    std::vector<std::uint8_t> bytes;
};

}  // namespace

JNIEXPORT jlong JNICALL Java_com_corvid_comm_HalcyonSerial_nReceive(
    JNIEnv* env, jobject, jint handle, jbyteArray buffer, jint offset, jint length, jint minimum,
    jint stopByte, jint timeoutMillis, jlong waitToken) {
    return jni::guarded(env, jlong{0}, [&]() -> jlong {
        const PortRef port = jni::requirePort(env, handle);
        if (!port || !jni::checkArrayRange(env, buffer, offset, length)) return 0;
        WaitTokenRef token;
        if (!jni::findWaitToken(env, waitToken, token)) return 0;
        BufferSink sink(length);
        ReceiveOutcome outcome;
        {
            const TokenWait waiting(token.get(), port);
            outcome = receiveFromRing(*port, sink,
                                      {length, minimum, stopByte, timeoutMillis, token.get()});
        }
        // Bytes taken are the caller's: they are returned, and the close is reported by the
        // next call.
        if (outcome.portClosed && outcome.count == 0) {
            jni::throwIOException(env, "Port closed while reading");
            return 0;
        }
        if (outcome.count > 0 &&
            !jni::storeBytes(env, buffer, offset, sink.bytes.data(), outcome.count)) {
            return 0;
        }
        return (static_cast<jlong>(outcome.count) << 32) | static_cast<jlong>(outcome.why);
    });
}

JNIEXPORT jlong JNICALL Java_com_corvid_comm_HalcyonSerial_nAwaitEvent(JNIEnv* env, jobject,
                                                                       jint handle, jlong seen,
                                                                       jint timeoutMillis) {
    return jni::withPort(env, handle, jlong{0}, [&](PortInfo& port) -> jlong {
        const EventWait waited = awaitReceiveEvent(port, seen, timeoutMillis);
        if (waited.closed) {
            jni::throwIOException(env, "Port closed while waiting for events");
            return 0;
        }
        return static_cast<jlong>(waited.count);
    });
}

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonSerial_nReleaseDevice(JNIEnv* env, jobject,
                                                                         jint handle) {
    jni::withPortVoid(env, handle, [&](PortInfo& port) {
        const ReleaseOutcome released = releaseDevice(port);
        if (released.status == ReleaseStatus::NotEnded) {
            jni::throwIOException(env, "The device has not ended");
        } else if (released.status == ReleaseStatus::Failed) {
            const std::string message =
                std::string("Cannot release the device: ") + std::strerror(released.error);
            jni::throwIOException(env, message.c_str());
        }
    });
}

JNIEXPORT jlong JNICALL Java_com_corvid_comm_HalcyonSerial_nNewWaitToken(JNIEnv* env, jclass) {
    return jni::guarded(env, jlong{0}, [&]() -> jlong {
        auto token = std::make_shared<WaitToken>();
        if (!token->valid()) {
            const std::string message =
                std::string("Can't create wake-up descriptor: ") + std::strerror(token->error());
            jni::throwIOException(env, message.c_str());
            return 0;
        }
        return allWaitTokens().insert(std::move(token));
    });
}

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonSerial_nWakeWaitToken(JNIEnv* env, jclass,
                                                                         jlong id) {
    jni::guardedVoid(env, [&] {
        if (const WaitTokenRef token = allWaitTokens().find(id)) token->wake();
    });
}

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonSerial_nFreeWaitToken(JNIEnv* env, jclass,
                                                                         jlong id) {
    jni::guardedVoid(env, [&] { allWaitTokens().erase(id); });
}
