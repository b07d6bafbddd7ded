// SPDX-License-Identifier: Apache-2.0
// JNI helpers shared by every entry point: throwing, reading Java constants by name, RAII for
// local references, string conversion, array copies, handle lookup and the one exception
// boundary. Only the jni/ directory includes jni.h.
#pragma once

#include <jni.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "serial/port_info.h"
#include "serial/wait_token.h"

namespace halcyon::jni {

// Reports and clears any pending exception, then throws a new one. Return values: 0 when the
// exception was thrown, -1 when the class was not found (the lookup's error stays pending).
int throwIOException(JNIEnv* env, const char* message);
int throwException(JNIEnv* env, const char* className, const char* message);

// The static int field `name` of the object's class (inherited ones included), or -1 with
// "errof finding field NAME" printed and java/lang/NoSuchFieldError pending.
int getStaticInt(JNIEnv* env, jobject object, const char* name);

// Reads the named static int fields of `cls` into `values`. Every field that exists gets its
// value; each missing one prints "errof finding field NAME" and gets -1. Returns false when a
// field was missing; java/lang/NoSuchFieldError "thrown from C code" is then pending. No JNI
// call is made while an exception is pending.
bool readStaticInts(JNIEnv* env, jobject object, const char* const* names, int* values,
                    std::size_t count);

// A group of Java constants read once per process, on the first call that needs them.
template <std::size_t N>
class ConstantGroup {
public:
    explicit constexpr ConstantGroup(std::array<const char*, N> names) : names_(names) {}

    // Loads the group if no call has yet. False when a field was missing in this call's load;
    // the NoSuchFieldError is then pending and the caller returns to Java.
    bool ensureLoaded(JNIEnv* env, jobject object) {
        if (loaded_.load(std::memory_order_acquire)) return true;
        std::array<int, N> read{};
        const bool ok = readStaticInts(env, object, names_.data(), read.data(), N);
        for (std::size_t i = 0; i < N; ++i) values_[i].store(read[i], std::memory_order_relaxed);
        loaded_.store(true, std::memory_order_release);
        return ok;
    }
    int operator[](std::size_t i) const { return values_[i].load(std::memory_order_relaxed); }
    const std::array<const char*, N>& names() const { return names_; }

private:
    std::array<const char*, N> names_;
    std::array<std::atomic<int>, N> values_{};
    std::atomic<bool> loaded_{false};
};

// Owns a JNI local reference.
template <typename T>
class LocalRef {
public:
    LocalRef(JNIEnv* env, T ref) : env_(env), ref_(ref) {}
    LocalRef(const LocalRef&) = delete;
    LocalRef& operator=(const LocalRef&) = delete;
    LocalRef(LocalRef&& other) noexcept
        : env_(other.env_), ref_(std::exchange(other.ref_, nullptr)) {}
    ~LocalRef() {
        if (ref_ != nullptr) env_->DeleteLocalRef(ref_);
    }
    T get() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }

private:
    JNIEnv* env_;
    T ref_;
};

// The bytes of a Java string as standard UTF-8. nullopt for a null string (with
// NullPointerException pending) or when the VM could not supply the characters.
std::optional<std::string> toUtf8(JNIEnv* env, jstring text);

// A new Java string from UTF-8 bytes. Null without a pending exception when the bytes are not
// valid UTF-8 (the caller skips the name); null with an exception pending when the VM fails.
jstring newJavaString(JNIEnv* env, const std::string& bytes);

// Checks that [offset, offset + length) lies inside the array, without overflow. Otherwise
// throws ArrayIndexOutOfBoundsException (NullPointerException for a null array).
bool checkArrayRange(JNIEnv* env, jbyteArray array, jint offset, jint length);

// Bytes moved between a Java array and native memory per JNI call: bounded native memory and no
// pinned array, whatever the length of the range.
inline constexpr jint kArrayChunk = 64 * 1024;

// Copies `count` bytes of `array` from `offset` into `out`; false with the VM's exception pending
// when it could not. The range must have passed checkArrayRange.
bool loadBytes(JNIEnv* env, jbyteArray array, jint offset, jint count, std::uint8_t* out);

// Stores `count` bytes into `array` at `offset`; false with the VM's exception pending when it
// could not. The range must have passed checkArrayRange.
bool storeBytes(JNIEnv* env, jbyteArray array, jint offset, const std::uint8_t* bytes, jint count);

// Hands [offset, offset + length) of `array` to `consume(const std::uint8_t*, std::size_t)` in
// chunks of at most kArrayChunk bytes, copied through one buffer. `consume` returns false to
// stop. Returns false when a copy failed (the VM's exception pending), true otherwise. The range
// must have passed checkArrayRange.
template <typename Consume>
bool forEachChunk(JNIEnv* env, jbyteArray array, jint offset, jint length, Consume&& consume) {
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min(length, kArrayChunk)));
    for (jint done = 0; done < length;) {
        const jint n = std::min(length - done, kArrayChunk);
        if (!loadBytes(env, array, offset + done, n, chunk.data())) return false;
        const std::uint8_t* bytes = chunk.data();
        if (!consume(bytes, static_cast<std::size_t>(n))) return true;
        done += n;
    }
    return true;
}

// Thrown by native code that called into Java when that call left an exception pending: the
// work is abandoned and the entry point returns to Java with the exception as it stands.
struct JavaExceptionPending {};

// Throws JavaExceptionPending when a Java exception is pending.
inline void throwIfJavaException(JNIEnv* env) {
    if (env->ExceptionCheck()) throw JavaExceptionPending{};
}

// The open port behind a serial handle; null with java/io/IOException pending when the handle is
// unknown or its port was closed.
PortRef requirePort(JNIEnv* env, jint handle);

// The wait token behind `id` into `out`: null for 0 (no token). False with IOException pending
// for an unknown or freed id.
bool findWaitToken(JNIEnv* env, jlong id, WaitTokenRef& out);

// Runs an entry point's body: the one boundary between native code and the VM, so that no C++
// exception crosses into it. JavaExceptionPending returns `onError` with the Java exception as it
// stands; std::bad_alloc becomes IOException "Insufficient Memory", any other std::exception an
// IOException with its message.
template <typename R, typename F>
R guarded(JNIEnv* env, R onError, F&& body) noexcept {
    try {
        return body();
    } catch (const JavaExceptionPending&) {
        return onError;
    } catch (const std::bad_alloc&) {
        throwIOException(env, "Insufficient Memory");
    } catch (const std::exception& e) {
        throwIOException(env, e.what());
    } catch (...) {
        throwIOException(env, "Unexpected native error");
    }
    return onError;
}

template <typename F>
void guardedVoid(JNIEnv* env, F&& body) noexcept {
    guarded(env, 0, [&] {
        body();
        return 0;
    });
}

// guarded() around `body(PortInfo&)` on the open port behind `handle`, whose record is held for
// the call; `onError` with IOException pending for an unknown or closed handle.
template <typename R, typename F>
R withPort(JNIEnv* env, jint handle, R onError, F&& body) noexcept {
    return guarded(env, onError, [&]() -> R {
        const PortRef port = requirePort(env, handle);
        if (!port) return onError;
        return body(*port);
    });
}

template <typename F>
void withPortVoid(JNIEnv* env, jint handle, F&& body) noexcept {
    withPort(env, handle, 0, [&](PortInfo& port) {
        body(port);
        return 0;
    });
}

}  // namespace halcyon::jni
