// SPDX-License-Identifier: Apache-2.0
// Port discovery: the names the discovery walks find go into the Java list through its
// addElement method.
#include <optional>
#include <string>
#include <vector>

#include "com_corvid_comm_HalcyonDriver.h"
#include "discovery/discovery.h"
#include "jni_util.h"

using namespace halcyon;

namespace {

// The list's "addElement" method, or null with the lookup's error (or a NullPointerException
// for a null list) pending.
jmethodID findAddElement(JNIEnv* env, jobject list) {
    if (list == nullptr) {
        jni::throwException(env, "java/lang/NullPointerException", "port list is null");
        return nullptr;
    }
    jni::LocalRef<jclass> listClass(env, env->GetObjectClass(list));
    return env->GetMethodID(listClass.get(), "addElement", "(Ljava/lang/Object;)V");
}

// Adds each name to the list. Names that are not valid UTF-8 are skipped. Stops at the first
// pending exception (the VM failed to make a string, or addElement threw): no further JNI call
// may follow, so it leaves the exception for Java. Each string is released right after use.
bool addNames(JNIEnv* env, jobject list, jmethodID addElement,
              const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        jni::LocalRef<jstring> text(env, jni::newJavaString(env, name));
        if (!text) {
            if (env->ExceptionCheck()) return false;
            continue;
        }
        env->CallVoidMethod(list, addElement, text.get());
        if (env->ExceptionCheck()) return false;
    }
    return true;
}

jint report(JNIEnv* env, jobject list, jmethodID addElement, const DiscoveryResult& result) {
    if (!addNames(env, list, addElement, result.names)) return result.count;
    if (result.mappingLost) jni::throwIOException(env, "Insufficient Memory");
    return result.count;
}

}  // namespace

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonDriver_readRegistrySerial(JNIEnv* env, jobject,
                                                                             jobject list,
                                                                             jstring mapFile) {
    return jni::guarded(env, jint{0}, [&]() -> jint {
        const jmethodID addElement = findAddElement(env, list);
        if (addElement == nullptr) return 0;
        // Built in place rather than assigned: GCC 12 on ARM warns (wrongly) that an assigned
        // optional string may be used uninitialised.
        const std::optional<std::string> mapPath =
            mapFile != nullptr ? jni::toUtf8(env, mapFile) : std::nullopt;
        if (env->ExceptionCheck()) return 0;
        // A path with a NUL in it names no file; cutting it there would name another one.
        const bool useMap = mapPath && mapPath->find('\0') == std::string::npos;
        const DiscoveryResult result = discoverSerialPorts(useMap ? mapPath->c_str() : nullptr);
        return report(env, list, addElement, result);
    });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonDriver_readRegistryParallel(JNIEnv* env, jobject,
                                                                               jobject list) {
    return jni::guarded(env, jint{0}, [&]() -> jint {
        const jmethodID addElement = findAddElement(env, list);
        if (addElement == nullptr) return 0;
        return report(env, list, addElement, discoverParallelPorts());
    });
}
