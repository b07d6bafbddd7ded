// SPDX-License-Identifier: Apache-2.0
// Serial port open and close.
#include "com_corvid_comm_HalcyonSerial.h"
#include "jni_util.h"
#include "serial/serial_port.h"

using namespace halcyon;

// Returns the handle that the other native methods take, or -1 when the name cannot be converted
// or the open fails.
JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonSerial_openNativePort(JNIEnv* env, jobject,
                                                                         jstring name) {
    return jni::guarded(env, jint{-1}, [&]() -> jint {
        auto path = jni::toUtf8(env, name);
        if (!path) return -1;
        // PortResourceError is caught here, inside guarded, so that its own text reaches Java as
        // the message of an IOException.
        try {
            return openSerialPort(*path);
        } catch (const PortResourceError& e) {
            jni::throwIOException(env, e.what());
            return -1;
        }
    });
}

JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonSerial_closeNativePort(JNIEnv* env, jobject,
                                                                          jint handle) {
    jni::guardedVoid(env, [&] { closeSerialPort(handle); });
}
