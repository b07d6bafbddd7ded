// SPDX-License-Identifier: Apache-2.0
// Receive path entry points: the receive loop, the blocking read, the receive and the receive
// with error positions, availability,
// the event waits, the break and parity counters, the framing byte, the release of an ended
// device and the wait tokens.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "com_corvid_comm_HalcyonSerial.h"
#include "contract_jni.h"
#include "jni_util.h"
#include "serial/receive/marks.h"
#include "serial/receive/receive.h"
#include "serial/wait_token.h"

using namespace halcyon;

namespace {

// Collects what a read or receive takes, under the port's lock, in memory of the call's own; the
// copy into the Java array comes after, without the lock (the VM may hold a JNI copy at a
// safepoint, and the receive loop would wait for the lock meanwhile).
class BufferSink final : public ReadSink {
public:
    explicit BufferSink(jint length)
        : capacity_(static_cast<std::size_t>(std::clamp<jint>(length, 0, 2 * kRingSize))) {}
    // The memory is taken with the first bytes, so a call that takes none (a look that finds
    // the ring empty, a wait that times out) allocates nothing. Stores come in order: `at` is
    // the count stored so far.
    void store(const std::uint8_t* data, int count, int at) override {
        if (bytes_.empty()) bytes_.reserve(capacity_);
        bytes_.resize(static_cast<std::size_t>(at));
        bytes_.insert(bytes_.end(), data, data + count);
    }
    // Stores the first `count` bytes taken into the array at `offset`, only those, never the
    // rest of the range; false with the VM's exception pending when it could not.
    bool copyTo(JNIEnv* env, jbyteArray array, jint offset, int count) const {
        return count == 0 || jni::storeBytes(env, array, offset, bytes_.data(), count);
    }

private:
    std::size_t capacity_;
    std::vector<std::uint8_t> bytes_;
};

// A BufferSink that also keeps the marks of the bytes taken, each as (index << 8) | kind.
class MarkedSink final : public ReadSink {
public:
    explicit MarkedSink(jint length) : bytes_(length) {}
    void store(const std::uint8_t* data, int count, int at) override {
        bytes_.store(data, count, at);
    }
    void mark(int at, MarkKind kind) override {
        marks_.push_back(static_cast<jint>((at << 8) | static_cast<int>(kind)));
    }
    const BufferSink& bytes() const { return bytes_; }
    const std::vector<jint>& marks() const { return marks_; }

private:
    BufferSink bytes_;
    std::vector<jint> marks_;
};

}  // namespace

std::optional<ReceiveOutcome> jni::receiveForJava(JNIEnv* env, const PortRef& port,
                                                  WaitToken* token, ReadSink& sink,
                                                  const ReceiveRequest& request) {
    ReceiveOutcome outcome;
    {
        const TokenWait waiting(token, port);
        outcome = receiveFromRing(*port, sink, request);
    }
    if (outcome.portClosed && outcome.count == 0) {
        throwIOException(env, "Port closed while reading");
        return std::nullopt;
    }
    return outcome;
}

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
        BufferSink sink(length);
        const ReadOutcome outcome = readFromRing(port, sink, length, timeoutMillis, threshold);
        // Bytes already taken are the caller's: they are returned, and the close is reported
        // by the next call.
        if (outcome.portClosed && outcome.total == 0) {
            jni::throwIOException(env, "Port closed while reading");
            return 0;
        }
        // A failed copy leaves the VM's exception pending, which Java then sees.
        if (!sink.copyTo(env, buffer, offset, outcome.total)) return 0;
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

JNIEXPORT jlong JNICALL Java_com_corvid_comm_HalcyonSerial_nReceive(
    JNIEnv* env, jobject, jint handle, jbyteArray buffer, jint offset, jint length, jint minimum,
    jint stopByte, jint timeoutMillis, jlong waitToken) {
    return jni::guarded(env, jlong{0}, [&]() -> jlong {
        const PortRef port = jni::requirePort(env, handle);
        if (!port || !jni::checkArrayRange(env, buffer, offset, length)) return 0;
        WaitTokenRef token;
        if (!jni::findWaitToken(env, waitToken, token)) return 0;
        BufferSink sink(length);
        const std::optional<ReceiveOutcome> outcome = jni::receiveForJava(
            env, port, token.get(), sink, {length, minimum, stopByte, timeoutMillis, token.get()});
        if (!outcome || !sink.copyTo(env, buffer, offset, outcome->count)) return 0;
        return jni::receiveResult(*outcome);
    });
}

JNIEXPORT jlong JNICALL Java_com_corvid_comm_HalcyonSerial_nReceiveMarked(
    JNIEnv* env, jobject, jint handle, jbyteArray buffer, jint offset, jint length, jint minimum,
    jint timeoutMillis, jlong waitToken, jintArray marks, jlongArray counts) {
    return jni::guarded(env, jlong{0}, [&]() -> jlong {
        const PortRef port = jni::requirePort(env, handle);
        if (!port || !jni::checkArrayRange(env, buffer, offset, length)) return 0;
        if (marks == nullptr || counts == nullptr) {
            jni::throwException(env, "java/lang/NullPointerException", "marks or counts is null");
            return 0;
        }
        if (env->GetArrayLength(counts) < 2) {
            jni::throwException(env, "java/lang/IllegalArgumentException",
                                "counts needs room for 2 values");
            return 0;
        }
        // Every mark is a byte taken, so a take no longer than the marks array fits its marks;
        // an index fits the 23 bits above the kind.
        const jint take = std::min({length, env->GetArrayLength(marks), jint{1 << 23}});
        WaitTokenRef token;
        if (!jni::findWaitToken(env, waitToken, token)) return 0;
        MarkedSink sink(take);
        MarkedReceiveOutcome outcome;
        {
            const TokenWait waiting(token.get(), port);
            outcome = receiveMarked(port, sink, {take, minimum, -1, timeoutMillis, token.get()});
        }
        const ReceiveOutcome& got = outcome.receive;
        if (got.portClosed && got.count == 0) {
            jni::throwIOException(env, "Port closed while reading");
            return 0;
        }
        if (!sink.bytes().copyTo(env, buffer, offset, got.count)) return 0;
        const auto& found = sink.marks();
        if (!found.empty()) {
            env->SetIntArrayRegion(marks, 0, static_cast<jsize>(found.size()), found.data());
            if (env->ExceptionCheck()) return 0;
        }
        const jlong values[2] = {static_cast<jlong>(found.size()), outcome.overruns};
        env->SetLongArrayRegion(counts, 0, 2, values);
        if (env->ExceptionCheck()) return 0;
        return (static_cast<jlong>(got.count) << 32) | static_cast<jlong>(got.why);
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
