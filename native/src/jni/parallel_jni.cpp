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

// Java code called by the port threw: the exception stays pending, the port call is abandoned
// and the entry point returns to Java at once.
struct JavaExceptionPending {};

class JavaPortObject final : public ParallelPortObject {
public:
    JavaPortObject(JNIEnv* env, jobject self) : env_(env), self_(self) {}

    void setDeviceType(int type) override {
        const jmethodID method = findMethod("setDeviceType", "(I)V");
        if (method == nullptr) return;
        env_->CallVoidMethod(self_, method, static_cast<jint>(type));
        checkJavaException();
    }

    int getDeviceType() override {
        const jmethodID method = findMethod("getDeviceType", "()I");
        if (method == nullptr) return 0;
        const jint type = env_->CallIntMethod(self_, method);
        checkJavaException();
        return type;
    }

    void raiseWriteError() override {
        const jmethodID method = findMethod("raiseEvent", "(IZZ)V");
        if (method == nullptr) return;
        // A missing constant leaves NoSuchFieldError pending for Java; the event is not raised.
        const jint notifyErr = jni::getStaticInt(env_, self_, "NOTIFY_ERR");
        checkJavaException();
        env_->CallVoidMethod(self_, method, notifyErr, JNI_FALSE, JNI_TRUE);
        checkJavaException();
    }

private:
    // An object without the method skips the call: the failed lookup's NoSuchMethodError is
    // cleared so that no later JNI call runs with it pending.
    jmethodID findMethod(const char* name, const char* signature) {
        jni::LocalRef<jclass> cls(env_, env_->GetObjectClass(self_));
        const jmethodID method = env_->GetMethodID(cls.get(), name, signature);
        if (method == nullptr) env_->ExceptionClear();
        return method;
    }

    void checkJavaException() {
        if (env_->ExceptionCheck()) throw JavaExceptionPending{};
    }

    JNIEnv* env_;
    jobject self_;
};

// Runs an entry point's body: a pending Java exception returns `onError` as it stands, any
// other failure becomes a Java exception.
template <typename R, typename F>
R parallelEntry(JNIEnv* env, R onError, F&& body) noexcept {
    return jni::guarded(env, onError, [&]() -> R {
        try {
            return body();
        } catch (const JavaExceptionPending&) {
            return onError;
        }
    });
}

}  // namespace

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonParallel_openNativePort(JNIEnv* env,
                                                                           jobject self,
                                                                           jstring name) {
    return parallelEntry(env, jint{kParallelOpenFailed}, [&]() -> jint {
        auto path = jni::toUtf8(env, name);
        if (!path) return kParallelOpenFailed;
        JavaPortObject object(env, self);
        return openParallelPort(*path, object);
    });
}

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonParallel_closeNativePort(JNIEnv* env,
                                                                            jobject self,
                                                                            jint handle) {
    parallelEntry(env, 0, [&] {
        JavaPortObject object(env, self);
        closeParallelPort(handle, object);
        return 0;
    });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonParallel_write(JNIEnv* env, jobject self,
                                                                  jint handle, jbyteArray buffer,
                                                                  jint offset, jint length) {
    return parallelEntry(env, jint{0}, [&]() -> jint {
        if (!jni::checkArrayRange(env, buffer, offset, length)) return 0;
        // Only the requested range is copied, so nothing is ever written back into the array.
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
        env->GetByteArrayRegion(buffer, offset, length, reinterpret_cast<jbyte*>(bytes.data()));
        if (env->ExceptionCheck()) return 0;
        JavaPortObject object(env, self);
        return static_cast<jint>(writeParallel(handle, bytes.data(), bytes.size(), object));
    });
}

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonParallel_setNativeTimeout(JNIEnv* env,
                                                                             jobject self,
                                                                             jint handle,
                                                                             jint timeout) {
    parallelEntry(env, 0, [&] {
        JavaPortObject object(env, self);
        setParallelTimeout(handle, timeout, object);
        return 0;
    });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonParallel_getStatusFlags(JNIEnv* env,
                                                                           jobject self,
                                                                           jint handle, jint code) {
    return parallelEntry(env, jint{0}, [&]() -> jint {
        JavaPortObject object(env, self);
        return parallelStatusFlag(handle, code, object);
    });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonParallel_available(JNIEnv* env, jobject,
                                                                      jint handle) {
    return parallelEntry(env, jint{0}, [&]() -> jint { return parallelAvailable(handle); });
}
