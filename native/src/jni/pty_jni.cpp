// SPDX-License-Identifier: Apache-2.0
// Pseudo-terminal pairs for the virtual null-modem cable (self-test and tests).
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "com_corvid_comm_testing_PtyPair.h"
#include "jni_util.h"
#include "pty/pty.h"

using namespace halcyon;

namespace {
constexpr jint kChunk = 65536;
}

JNIEXPORT jintArray JNICALL Java_com_corvid_comm_testing_PtyPair_openPair(JNIEnv* env, jclass) {
    return jni::guarded(env, static_cast<jintArray>(nullptr), [&]() -> jintArray {
        UniqueFd master = pty::openMaster();
        if (!master) return nullptr;
        jintArray out = env->NewIntArray(1);
        if (out == nullptr) return nullptr;
        const jint fd = master.release();
        env->SetIntArrayRegion(out, 0, 1, &fd);
        return out;
    });
}

JNIEXPORT jstring JNICALL Java_com_corvid_comm_testing_PtyPair_slaveName(JNIEnv* env, jclass,
                                                                         jint fd) {
    return jni::guarded(env, static_cast<jstring>(nullptr), [&]() -> jstring {
        const std::string name = pty::slaveName(fd);
        return name.empty() ? nullptr : jni::newJavaString(env, name);
    });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_testing_PtyPair_writeFd(JNIEnv* env, jclass, jint fd,
                                                                    jbyteArray data, jint offset,
                                                                    jint length) {
    return jni::guarded(env, jint{-EIO}, [&]() -> jint {
        if (!jni::checkArrayRange(env, data, offset, length)) return -EINVAL;
        std::vector<jbyte> chunk(static_cast<std::size_t>(std::min(length, kChunk)));
        env->GetByteArrayRegion(data, offset, static_cast<jsize>(chunk.size()), chunk.data());
        for (;;) {
            const ssize_t n = ::write(fd, chunk.data(), chunk.size());
            if (n >= 0) return static_cast<jint>(n);
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd pfd{fd, POLLOUT, 0};
                ::poll(&pfd, 1, 100);
                continue;
            }
            return -errno;
        }
    });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_testing_PtyPair_readFd(JNIEnv* env, jclass, jint fd,
                                                                   jbyteArray buffer, jint offset,
                                                                   jint length,
                                                                   jint timeoutMillis) {
    return jni::guarded(env, jint{-EIO}, [&]() -> jint {
        if (!jni::checkArrayRange(env, buffer, offset, length)) return -EINVAL;
        if (length == 0) return 0;
        pollfd pfd{fd, POLLIN, 0};
        int rc;
        do {
            rc = ::poll(&pfd, 1, timeoutMillis);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) return -errno;
        if (rc == 0) return 0;
        std::vector<jbyte> chunk(static_cast<std::size_t>(std::min(length, kChunk)));
        ssize_t n;
        do {
            n = ::read(fd, chunk.data(), chunk.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) return (errno == EIO) ? -1 : (errno == EAGAIN ? 0 : -errno);
        if (n == 0) return -1;
        env->SetByteArrayRegion(buffer, offset, static_cast<jsize>(n), chunk.data());
        return static_cast<jint>(n);
    });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_testing_PtyPair_relay(JNIEnv* env, jclass, jint a,
                                                                  jint b, jint stopFd) {
    return jni::guarded(env, jint{-EIO},
                        [&] { return static_cast<jint>(pty::relay(a, b, stopFd)); });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_testing_PtyPair_openStopper(JNIEnv*, jclass) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd < 0 ? -errno : fd;
}

JNIEXPORT void JNICALL Java_com_corvid_comm_testing_PtyPair_signalStopper(JNIEnv*, jclass,
                                                                          jint fd) {
    const eventfd_t one = 1;
    ::eventfd_write(fd, one);
}

JNIEXPORT void JNICALL Java_com_corvid_comm_testing_PtyPair_closeFd(JNIEnv*, jclass, jint fd) {
    if (fd >= 0) ::close(fd);
}
