// SPDX-License-Identifier: Apache-2.0
// The library's version for the Java loader, which compares it with the jar's.
#include "com_corvid_comm_NativeLibrary.h"
#include "common/version.h"
#include "jni_util.h"

JNIEXPORT jstring JNICALL Java_com_corvid_comm_NativeLibrary_nativeVersion(JNIEnv* env, jclass) {
    return halcyon::jni::newJavaString(env, halcyon::libraryVersion());
}
