// SPDX-License-Identifier: Apache-2.0
// Stand-in for a native library of another release: it reports a version that no jar of this
// build has, so the loader's refusal of a mismatched library can be shown.
#include <jni.h>

JNIEXPORT jstring JNICALL Java_com_corvid_comm_NativeLibrary_nativeVersion(JNIEnv* env,
                                                                           jclass cls) {
    (void)cls;
    return (*env)->NewStringUTF(env, "0.0.1-other");
}
