// SPDX-License-Identifier: Apache-2.0
// Test-only natives that drive the JNI helpers (throwing, constants read by name) from a real
// JVM, so their behaviour under -Xcheck:jni is checked where it matters.
#include <jni.h>

#include "jni_util.h"

using namespace halcyon;

namespace {

// Lets Java code drive the JNI helpers directly: each native method converts its string arguments,
// calls one helper and returns that helper's result, leaving any exception it raised for the Java
// caller to see. This group is shared by all calls to the last method.
jni::ConstantGroup<3> probeGroup({"PROBE_A", "PROBE_MISSING", "PROBE_B"});

std::string utf8(JNIEnv* env, jstring s) {
    return jni::toUtf8(env, s).value_or("");
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_corvid_comm_JniProbe_throwIOAfterPending(JNIEnv* env, jobject,
                                                                         jstring message) {
    // The message is converted before anything is thrown, since most JNI calls are not allowed
    // while an exception is pending.
    const std::string text = utf8(env, message);
    jni::LocalRef<jclass> earlier(env, env->FindClass("java/lang/IllegalStateException"));
    // ThrowNew only marks the exception as pending and execution goes on, so the helper below
    // starts with one already set.
    env->ThrowNew(earlier.get(), "earlier problem");
    return jni::throwIOException(env, text.c_str());
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_JniProbe_throwNamed(JNIEnv* env, jobject,
                                                                jstring className,
                                                                jstring message) {
    const std::string cls = utf8(env, className);
    const std::string text = utf8(env, message);
    return jni::throwException(env, cls.c_str(), text.c_str());
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_JniProbe_staticInt(JNIEnv* env, jobject self,
                                                               jstring name) {
    const std::string field = utf8(env, name);
    return jni::getStaticInt(env, self, field.c_str());
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_JniProbe_groupValue(JNIEnv* env, jobject self,
                                                                jint index) {
    // A failed load returns -100, which keeps it apart from a constant's value as long as no
    // probed constant equals -100.
    if (!probeGroup.ensureLoaded(env, self)) return -100;
    return probeGroup[static_cast<std::size_t>(index)];
}

}  // extern "C"
