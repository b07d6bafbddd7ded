// SPDX-License-Identifier: Apache-2.0
// Routes the library's diagnostic lines to NativeDiagnostics.log in Java, which hands them to
// a logger. A line is printed as by default when its thread is not attached to the VM.
#include <jni.h>

#include <atomic>
#include <string>

#include "com_corvid_comm_NativeDiagnostics.h"
#include "common/diagnostics.h"
#include "jni_util.h"

namespace {

using namespace halcyon;

// Set once, before the sink is installed, and kept for the life of the process.
JavaVM* vm = nullptr;
jclass diagnosticsClass = nullptr;
jmethodID logMethod = nullptr;
std::atomic<bool> installed{false};

// Calls into Java with any pending exception set aside (and thrown again after), since a JNI
// call with an exception pending is not allowed and a line may come just after one was raised.
void toJava(diagnostics::Stream stream, diagnostics::Kind kind, const char* text,
            std::size_t length) {
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8) != JNI_OK) {
        diagnostics::printDefault(stream, text, length);
        return;
    }
    jthrowable pending = env->ExceptionOccurred();
    if (pending != nullptr) env->ExceptionClear();
    jstring line = jni::newJavaString(env, std::string(text, length));
    if (line != nullptr) {
        env->CallStaticVoidMethod(diagnosticsClass, logMethod,
                                  static_cast<jint>(kind == diagnostics::Kind::lifecycle ? 0 : 1),
                                  line);
        env->DeleteLocalRef(line);
    }
    // A logger that fails (or a line that could not be made) must not disturb the caller.
    if (env->ExceptionCheck()) env->ExceptionClear();
    if (pending != nullptr) {
        env->Throw(pending);
        env->DeleteLocalRef(pending);
    }
}

}  // namespace

JNIEXPORT void JNICALL Java_com_corvid_comm_NativeDiagnostics_routeToJava(JNIEnv* env, jclass cls) {
    if (installed.load()) return;
    if (env->GetJavaVM(&vm) != 0) return;
    logMethod = env->GetStaticMethodID(cls, "log", "(ILjava/lang/String;)V");
    if (logMethod == nullptr) return;  // NoSuchMethodError pending
    diagnosticsClass = static_cast<jclass>(env->NewGlobalRef(cls));
    if (diagnosticsClass == nullptr) return;
    installed.store(true);
    diagnostics::setSink(toJava);
}
