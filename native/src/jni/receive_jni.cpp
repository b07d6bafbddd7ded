// SPDX-License-Identifier: Apache-2.0
// Receive path entry points: the receive loop, the blocking read, availability, the event wait,
// the break and parity counters and the framing byte.
#include "com_corvid_comm_HalcyonSerial.h"
#include "jni_util.h"
#include "serial/receive/receive.h"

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
