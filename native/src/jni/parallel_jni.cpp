// SPDX-License-Identifier: Apache-2.0
// Native methods of HalcyonParallel. The Java object keeps the port's device type and takes the
// short-write event through its setDeviceType, getDeviceType and raiseEvent methods.
#include <cstdint>
#include <vector>

#include "com_corvid_comm_HalcyonParallel.h"
#include "jni_util.h"
#include "parallel/parallel_port.h"

using namespace halcyon;

namespace {

// Lets the native parallel port code call back into the Java object that made the native call. An
// instance must live no longer than that call: env is valid on its own thread alone, and self is a
// local reference that ends when the native method returns. The entry points below therefore build
// one on the stack each time.
class JavaPortObject final : public ParallelPortObject {
public:
    JavaPortObject(JNIEnv* env, jobject self) : env_(env), self_(self) {}

    // Looks the method up by name and signature, calls it, then checks for a Java exception before
    // any other JNI call is made. The two other callbacks follow the same order.
    void setDeviceType(int type) override {
        const jmethodID method = findMethod("setDeviceType", "(I)V");
        if (method == nullptr) return;
        env_->CallVoidMethod(self_, method, static_cast<jint>(type));
        jni::throwIfJavaException(env_);
    }

    int getDeviceType() override {
        const jmethodID method = findMethod("getDeviceType", "()I");
        // An object without the method reads as type 0, the same answer as a Java method that
        // returns 0.
        if (method == nullptr) return 0;
        const jint type = env_->CallIntMethod(self_, method);
        // The check comes before the value is used, because the result of CallIntMethod means
        // nothing when the Java method threw.
        jni::throwIfJavaException(env_);
        return type;
    }

    void raiseWriteError() override {
        const jmethodID method = findMethod("raiseEvent", "(IZZ)V");
        if (method == nullptr) return;
        // A missing constant leaves NoSuchFieldError pending for Java; the event is not raised.
        const jint notifyErr = jni::getStaticInt(env_, self_, "NOTIFY_ERR");
        jni::throwIfJavaException(env_);
        // The arguments must match the signature "(IZZ)V" in number and type: they go through a
        // variadic call, which the compiler does not check against the string.
        env_->CallVoidMethod(self_, method, notifyErr, JNI_FALSE, JNI_TRUE);
        jni::throwIfJavaException(env_);
    }

private:
    // An object without the method skips the call: the failed lookup's NoSuchMethodError is
    // cleared so that no later JNI call runs with it pending.
    jmethodID findMethod(const char* name, const char* signature) {
        // The class is taken from the object itself, so a subclass's own or inherited method is
        // found too.
        jni::LocalRef<jclass> cls(env_, env_->GetObjectClass(self_));
        const jmethodID method = env_->GetMethodID(cls.get(), name, signature);
        if (method == nullptr) env_->ExceptionClear();
        return method;
    }

    JNIEnv* env_;
    jobject self_;
};

}  // namespace

// A name that cannot be converted and a failure caught by guarded both give kParallelOpenFailed,
// so the caller has one value to test. The Java object is passed along so that the open can read
// or set its device type.
JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonParallel_openNativePort(JNIEnv* env,
                                                                           jobject self,
                                                                           jstring name) {
    return jni::guarded(env, jint{kParallelOpenFailed}, [&]() -> jint {
        auto path = jni::toUtf8(env, name);
        if (!path) return kParallelOpenFailed;
        JavaPortObject object(env, self);
        return openParallelPort(*path, object);
    });
}

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonParallel_closeNativePort(JNIEnv* env,
                                                                            jobject self,
                                                                            jint handle) {
    // The 0 is there because this form of guarded returns a value; the native method is void and
    // drops it. setNativeTimeout does the same.
    jni::guarded(env, 0, [&] {
        JavaPortObject object(env, self);
        closeParallelPort(handle, object);
        return 0;
    });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonParallel_write(JNIEnv* env, jobject self,
                                                                  jint handle, jbyteArray buffer,
                                                                  jint offset, jint length) {
    return jni::guarded(env, jint{0}, [&]() -> jint {
        // The range check must come first: the length is cast to an unsigned size below, where a
        // negative number would turn into a huge one.
        if (!jni::checkArrayRange(env, buffer, offset, length)) return 0;
        // Only the requested range is copied, so nothing is ever written back into the array;
        // the port takes it in one transfer.
        std::vector<std::uint8_t> bytes;
        // Room for the whole range is taken once, so appending the chunks does not move the bytes
        // again.
        bytes.reserve(static_cast<std::size_t>(length));
        const bool copied = jni::forEachChunk(env, buffer, offset, length,
                                              [&](const std::uint8_t* chunk, std::size_t n) {
                                                  // Chunks are joined end to end. A range of 10 bytes
                                                  // that came as 4, 4 and 2 would still reach the port
                                                  // as one block of 10.
                                                  bytes.insert(bytes.end(), chunk, chunk + n);
                                                  return true;
                                              });
        // If the copy fails, the port is not touched, so a part of the data is not sent.
        if (!copied) return 0;
        JavaPortObject object(env, self);
        // The object goes along so that a short write can raise its event in Java while the count
        // is returned.
        return static_cast<jint>(writeParallel(handle, bytes.data(), bytes.size(), object));
    });
}

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonParallel_setNativeTimeout(JNIEnv* env,
                                                                             jobject self,
                                                                             jint handle,
                                                                             jint timeout) {
    jni::guarded(env, 0, [&] {
        JavaPortObject object(env, self);
        setParallelTimeout(handle, timeout, object);
        return 0;
    });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonParallel_getStatusFlags(JNIEnv* env,
                                                                           jobject self,
                                                                           jint handle, jint code) {
    return jni::guarded(env, jint{0}, [&]() -> jint {
        JavaPortObject object(env, self);
        return parallelStatusFlag(handle, code, object);
    });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonParallel_available(JNIEnv* env, jobject,
                                                                      jint handle) {
    // No JavaPortObject is built here, so this query cannot call back into the Java object.
    return jni::guarded(env, jint{0}, [&]() -> jint { return parallelAvailable(handle); });
}
