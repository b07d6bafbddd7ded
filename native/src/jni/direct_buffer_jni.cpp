// SPDX-License-Identifier: Apache-2.0
// The receive and the send on a direct buffer's memory: the port's ring stores straight into
// it and the device is written straight from it, without the copy through a Java array (and
// the memory of the call's own) that the array entry points need.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "com_corvid_comm_HalcyonSerial.h"
#include "contract_jni.h"
#include "jni_util.h"
#include "serial/receive/receive.h"
#include "serial/wait_token.h"

using namespace halcyon;

namespace {

// Stores what a receive takes straight into the caller's memory. Unlike an array's, a direct
// buffer's memory is the process's own, so the stores under the port's lock make no call into
// the VM.
class MemorySink final : public ReadSink {
public:
    explicit MemorySink(std::uint8_t* start) : start_(start) {}
    void store(const std::uint8_t* data, int count, int at) override {
        std::memcpy(start_ + at, data, static_cast<std::size_t>(count));
    }

private:
    std::uint8_t* start_;
};

// The memory of [offset, offset + length) of a direct buffer's capacity; null with
// IllegalArgumentException pending for a null or non-direct buffer, with
// IndexOutOfBoundsException pending for a range outside the capacity.
std::uint8_t* directRange(JNIEnv* env, jobject buffer, jint offset, jint length) {
    void* address = buffer != nullptr ? env->GetDirectBufferAddress(buffer) : nullptr;
    if (address == nullptr) {
        jni::throwException(env, "java/lang/IllegalArgumentException", "not a direct buffer");
        return nullptr;
    }
    const jlong capacity = env->GetDirectBufferCapacity(buffer);
    // offset + length computed in 64 bits: no signed overflow for any pair of ints.
    const long long end = static_cast<long long>(offset) + static_cast<long long>(length);
    if (offset < 0 || length < 0 || end > capacity) {
        char message[96];
        std::snprintf(message, sizeof message, "offset %d, length %d, capacity %lld", offset,
                      length, static_cast<long long>(capacity));
        jni::throwException(env, "java/lang/IndexOutOfBoundsException", message);
        return nullptr;
    }
    return static_cast<std::uint8_t*>(address) + offset;
}

}  // namespace

JNIEXPORT jlong JNICALL Java_com_corvid_comm_HalcyonSerial_nReceiveDirect(
    JNIEnv* env, jobject, jint handle, jobject buffer, jint offset, jint length, jint minimum,
    jint stopByte, jint timeoutMillis, jlong waitToken) {
    return jni::guarded(env, jlong{0}, [&]() -> jlong {
        const PortRef port = jni::requirePort(env, handle);
        if (!port) return 0;
        std::uint8_t* start = directRange(env, buffer, offset, length);
        if (start == nullptr) return 0;
        WaitTokenRef token;
        if (!jni::findWaitToken(env, waitToken, token)) return 0;
        MemorySink sink(start);
        const std::optional<ReceiveOutcome> outcome = jni::receiveForJava(
            env, port, token.get(), sink, {length, minimum, stopByte, timeoutMillis, token.get()});
        return outcome ? jni::receiveResult(*outcome) : 0;
    });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonSerial_nSendDirect(JNIEnv* env, jobject,
                                                                      jint handle, jobject buffer,
                                                                      jint offset, jint length,
                                                                      jint timeoutMillis,
                                                                      jlong waitToken) {
    return jni::guarded(env, jint{-1}, [&]() -> jint {
        const PortRef port = jni::requirePort(env, handle);
        if (!port) return -1;
        const std::uint8_t* start = directRange(env, buffer, offset, length);
        if (start == nullptr) return -1;
        WaitTokenRef token;
        if (!jni::findWaitToken(env, waitToken, token)) return -1;
        if (length == 0) return 0;
        jint done = 0;
        jni::sendBlock(env, *port, start, static_cast<std::size_t>(length),
                       jni::sendDeadline(timeoutMillis), token.get(), done);
        return done;
    });
}
