// SPDX-License-Identifier: Apache-2.0
// Notice entry points: arming a port's event and writable notices, the one waiter's wait for
// them (serial/notices.h), and the receive loop that goes idle instead of waiting for input.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "com_corvid_comm_HalcyonSerial.h"
#include "jni_util.h"
#include "serial/notices.h"
#include "serial/receive/receive.h"

using namespace halcyon;

namespace {

// Runs `arm(port)` under the port's lock; IOException when the lock or the arm failed.
template <typename Arm>
void armLocked(JNIEnv* env, PortInfo& port, Arm&& arm) {
    PortLock lock(port);
    if (const int rc = lock.lock(); rc != 0) {
        jni::throwIOException(env, "Cannot lock the port for a notice");
        return;
    }
    if (arm(port)) return;
    const std::string why = std::string("Cannot arm a notice: ") + std::strerror(errno);
    lock.unlock();
    jni::throwIOException(env, why.c_str());
}

}  // namespace

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonSerial_nArmEventNotice(JNIEnv* env, jobject,
                                                                          jint handle, jlong seen) {
    jni::withPortVoid(env, handle, [&](PortInfo& port) {
        armLocked(env, port, [&](PortInfo& p) { return armEventNotice(p, seen); });
    });
}

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonSerial_nArmWritableNotice(JNIEnv* env, jobject,
                                                                             jint handle) {
    jni::withPortVoid(env, handle, [&](PortInfo& port) {
        armLocked(env, port, [](PortInfo& p) { return armWritableNotice(p); });
    });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonSerial_nAwaitNotices(JNIEnv* env, jclass,
                                                                        jintArray handles,
                                                                        jintArray kinds,
                                                                        jint timeoutMillis) {
    return jni::guarded(env, jint{0}, [&]() -> jint {
        if (handles == nullptr || kinds == nullptr) {
            jni::throwException(env, "java/lang/NullPointerException", "notice arrays");
            return 0;
        }
        const jsize max = std::min(env->GetArrayLength(handles), env->GetArrayLength(kinds));
        std::vector<jint> taken(static_cast<std::size_t>(max));
        std::vector<jint> takenKinds(static_cast<std::size_t>(max));
        // The wait holds no Java object: the VM goes on meanwhile.
        const int n = awaitNotices(taken.data(), takenKinds.data(), max, timeoutMillis);
        if (n < 0) {
            const std::string why = std::string("Cannot wait for notices: ") + std::strerror(-n);
            jni::throwIOException(env, why.c_str());
            return 0;
        }
        env->SetIntArrayRegion(handles, 0, n, taken.data());
        env->SetIntArrayRegion(kinds, 0, n, takenKinds.data());
        return n;
    });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonSerial_nReceiveUntilIdle(JNIEnv* env, jobject,
                                                                            jint handle) {
    return jni::guarded(env, jint{-1},
                        [&] { return jint{runReceiveLoopUntilIdleForHandle(handle)}; });
}
