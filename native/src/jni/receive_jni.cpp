// SPDX-License-Identifier: Apache-2.0
// Receive path entry points: the receive loop, the blocking read, availability, the event wait,
// the break and parity counters and the framing byte.
#include "com_corvid_comm_HalcyonSerial.h"
#include "jni_util.h"
#include "serial/receive/receive.h"

using namespace halcyon;

namespace {

// Stores ring blocks straight into the caller's range of the Java array: only the bytes the
// read takes are written, never the rest of the array.
class ArrayRangeSink final : public ReadSink {
public:
    ArrayRangeSink(JNIEnv* env, jbyteArray array, jint offset)
        : env_(env), array_(array), offset_(offset) {}
    void store(const std::uint8_t* bytes, int count, int at) override {
        env_->SetByteArrayRegion(array_, offset_ + at, count,
                                 reinterpret_cast<const jbyte*>(bytes));
    }

private:
    JNIEnv* env_;
    jbyteArray array_;
    jint offset_;
};

}  // namespace

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonSerial_nReaderThread(JNIEnv* env, jobject,
                                                                        jint handle) {
    return jni::guarded(env, jint{-1}, [&] { return jint{runReceiveLoopForHandle(handle)}; });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonSerial_nCheckBreak(JNIEnv* env, jobject,
                                                                      jint handle) {
    return jni::guarded(env, jint{0}, [&]() -> jint {
        PortRef port = jni::requirePort(env, handle);
        if (!port) return 0;
        return takeBreakCount(*port);
    });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonSerial_nCheckParityErrors(JNIEnv* env, jobject,
                                                                             jint handle) {
    return jni::guarded(env, jint{0}, [&]() -> jint {
        PortRef port = jni::requirePort(env, handle);
        if (!port) return 0;
        return takeParityErrorCount(*port);
    });
}

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonSerial_nSetFramingByte(JNIEnv* env, jobject,
                                                                          jint handle, jint value) {
    jni::guardedVoid(env, [&] {
        PortRef port = jni::requirePort(env, handle);
        if (port) setFramingByte(*port, value);
    });
}

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonSerial_nClearFramingByte(JNIEnv* env, jobject,
                                                                            jint handle) {
    jni::guardedVoid(env, [&] {
        PortRef port = jni::requirePort(env, handle);
        if (port) clearFramingByte(*port);
    });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonSerial_read(JNIEnv* env, jobject, jint handle,
                                                               jbyteArray buffer, jint offset,
                                                               jint length, jint timeoutMillis,
                                                               jint threshold) {
    return jni::guarded(env, jint{0}, [&]() -> jint {
        PortRef port = jni::requirePort(env, handle);
        if (!port) return 0;
        if (!jni::checkArrayRange(env, buffer, offset, length)) return 0;
        ArrayRangeSink sink(env, buffer, offset);
        const ReadOutcome outcome = readFromRing(*port, sink, length, timeoutMillis, threshold);
        // Bytes already stored into the array are the caller's: they are returned, and the
        // close is reported by the next call.
        if (outcome.portClosed && outcome.total == 0) {
            jni::throwIOException(env, "Port closed while reading");
        }
        return outcome.total;
    });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonSerial_available(JNIEnv* env, jobject,
                                                                    jint handle) {
    return jni::guarded(env, jint{0}, [&]() -> jint {
        PortRef port = jni::requirePort(env, handle);
        if (!port) return 0;
        return availableBytes(*port);
    });
}

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonSerial_nWaitForEvent(JNIEnv* env, jobject,
                                                                        jint handle) {
    jni::guardedVoid(env, [&] {
        PortRef port = jni::requirePort(env, handle);
        if (port) waitForEvent(*port);
    });
}
