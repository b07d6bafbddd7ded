// SPDX-License-Identifier: Apache-2.0
// Pseudo-terminal pairs for the virtual null-modem cable (self-test and tests).
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "com_corvid_comm_testing_PtyPair.h"
#include "jni_util.h"
#include "pty/pty.h"

using namespace halcyon;

// Returns an array of one element, the master descriptor. Null means the master could not be
// opened, or that the array could not be allocated, in which case Java also has an exception
// pending.
JNIEXPORT jintArray JNICALL Java_com_corvid_comm_testing_PtyPair_openPair(JNIEnv* env, jclass) {
    return jni::guarded(env, static_cast<jintArray>(nullptr), [&]() -> jintArray {
        UniqueFd master = pty::openMaster();
        if (!master) return nullptr;
        // The array is made before the descriptor is released. If the allocation fails, the
        // UniqueFd still owns the descriptor and it does not leak.
        jintArray out = env->NewIntArray(1);
        if (out == nullptr) return nullptr;
        // From here on the Java side owns the descriptor and has to close it through closeFd.
        const jint fd = master.release();
        env->SetIntArrayRegion(out, 0, 1, &fd);
        return out;
    });
}

JNIEXPORT jstring JNICALL Java_com_corvid_comm_testing_PtyPair_slaveName(JNIEnv* env, jclass,
                                                                         jint fd) {
    return jni::guarded(env, static_cast<jstring>(nullptr), [&]() -> jstring {
        const std::string name = pty::slaveName(fd);
        // An empty name stands for a failed lookup and becomes null, so Java does not take it for
        // a path.
        return name.empty() ? nullptr : jni::newJavaString(env, name);
    });
}

// Results below zero are negated errno values: -EINVAL for a bad range and -EIO for a failure on
// the Java side.
JNIEXPORT jint JNICALL Java_com_corvid_comm_testing_PtyPair_writeFd(JNIEnv* env, jclass, jint fd,
                                                                    jbyteArray data, jint offset,
                                                                    jint length) {
    return jni::guarded(env, jint{-EIO}, [&]() -> jint {
        if (!jni::checkArrayRange(env, data, offset, length)) return -EINVAL;
        // One write of at most one chunk: the caller loops over what was taken.
        jint written = 0;
        const bool copied = jni::forEachChunk(env, data, offset, length,
                                              [&](const std::uint8_t* bytes, std::size_t n) {
                                                  // The count leaves the lambda through this variable,
                                                  // because the lambda's own return value says whether
                                                  // to go on with the next chunk.
                                                  written = pty::writeSome(fd, bytes, n);
                                                  return false;
                                              });
        return copied ? written : -EIO;
    });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_testing_PtyPair_readFd(JNIEnv* env, jclass, jint fd,
                                                                   jbyteArray buffer, jint offset,
                                                                   jint length,
                                                                   jint timeoutMillis) {
    return jni::guarded(env, jint{-EIO}, [&]() -> jint {
        // Checked before the read, since bytes taken from the descriptor could not be put back if
        // the array had no place for them.
        if (!jni::checkArrayRange(env, buffer, offset, length)) return -EINVAL;
        // An empty request returns at once instead of waiting for input until the timeout.
        if (length == 0) return 0;
        // The buffer is capped at one chunk, so a longer request may be answered short and the
        // caller has to ask again for the rest.
        std::vector<std::uint8_t> chunk(
            static_cast<std::size_t>(std::min(length, jni::kArrayChunk)));
        const int n = pty::readSome(fd, chunk.data(), chunk.size(), timeoutMillis);
        // Just the n bytes read are stored, and the rest of the range keeps its content. Zero and
        // negative results skip the store and go back unchanged.
        if (n > 0 && !jni::storeBytes(env, buffer, offset, chunk.data(), n)) return -EIO;
        return n;
    });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_testing_PtyPair_relay(JNIEnv* env, jclass, jint a,
                                                                  jint b, jint stopFd) {
    return jni::guarded(env, jint{-EIO},
                        [&] { return static_cast<jint>(pty::relay(a, b, stopFd)); });
}

// This and the two methods after it make no JNI call, so they run without the guarded wrapper.
JNIEXPORT jint JNICALL Java_com_corvid_comm_testing_PtyPair_openStopper(JNIEnv*, jclass) {
    return pty::openStopper();
}

JNIEXPORT void JNICALL Java_com_corvid_comm_testing_PtyPair_signalStopper(JNIEnv*, jclass,
                                                                          jint fd) {
    pty::signalStopper(fd);
}

JNIEXPORT void JNICALL Java_com_corvid_comm_testing_PtyPair_closeFd(JNIEnv*, jclass, jint fd) {
    pty::closeDescriptor(fd);
}
