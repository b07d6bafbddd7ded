// SPDX-License-Identifier: Apache-2.0
#include "jni_util.h"

#include <cstdio>
#include <limits>
#include <vector>

#include "common/diagnostics.h"
#include "common/utf8.h"

namespace halcyon::jni {

int throwException(JNIEnv* env, const char* className, const char* message) {
    // FindClass and ThrowNew may not be called with an exception pending, so an earlier one is
    // printed and dropped here. Java then sees only the new one.
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
    LocalRef<jclass> cls(env, env->FindClass(className));
    // FindClass has already raised its own error, so the caller still returns to Java with an
    // exception pending.
    if (!cls) return -1;
    return env->ThrowNew(cls.get(), message);
}

int throwIOException(JNIEnv* env, const char* message) {
    return throwException(env, "java/io/IOException", message);
}

namespace {

// A missing field: print the line, report and clear the lookup's own error.
void reportMissingField(JNIEnv* env, const char* name) {
    diagnostics::printOut(diagnostics::Kind::error, "errof finding field %s\n", name);
    // The failed lookup leaves an error pending, which has to go before readStaticInts looks up
    // the next name.
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
}

void throwNoSuchField(JNIEnv* env) {
    LocalRef<jclass> cls(env, env->FindClass("java/lang/NoSuchFieldError"));
    if (cls) env->ThrowNew(cls.get(), "thrown from C code");
}

}  // namespace

int getStaticInt(JNIEnv* env, jobject object, const char* name) {
    int value = -1;
    readStaticInts(env, object, &name, &value, 1);
    return value;
}

// A missing field does not end the loop, so each slot of `values` is written: with the second of
// three names missing, the result is {a, -1, c} and false.
bool readStaticInts(JNIEnv* env, jobject object, const char* const* names, int* values,
                    std::size_t count) {
    LocalRef<jclass> cls(env, env->GetObjectClass(object));
    bool allFound = true;
    for (std::size_t i = 0; i < count; ++i) {
        jfieldID field = env->GetStaticFieldID(cls.get(), names[i], "I");
        if (field == nullptr) {
            reportMissingField(env, names[i]);
            values[i] = -1;
            allFound = false;
        } else {
            values[i] = env->GetStaticIntField(cls.get(), field);
        }
    }
    // Thrown once, after the loop, because the lookups above could not go on with it pending.
    if (!allFound) throwNoSuchField(env);
    return allFound;
}

// Takes the UTF-16 units and converts them here, since JNI's own UTF functions use modified UTF-8,
// which encodes U+0000 and characters above U+FFFF differently from the standard.
std::optional<std::string> toUtf8(JNIEnv* env, jstring text) {
    if (text == nullptr) {
        LocalRef<jclass> npe(env, env->FindClass("java/lang/NullPointerException"));
        if (npe) env->ThrowNew(npe.get(), "port name is null");
        return std::nullopt;
    }
    // Counts UTF-16 units, not characters or bytes. GetStringRegion copies into `chars`, so there
    // is nothing to release afterwards.
    const jsize length = env->GetStringLength(text);
    std::u16string chars(static_cast<std::size_t>(length), u'\0');
    env->GetStringRegion(text, 0, length, reinterpret_cast<jchar*>(chars.data()));
    if (env->ExceptionCheck()) return std::nullopt;
    return utf16ToUtf8(chars);
}

jstring newJavaString(JNIEnv* env, const std::string& bytes) {
    auto chars = utf8ToUtf16(bytes);
    if (!chars) return nullptr;
    return env->NewString(reinterpret_cast<const jchar*>(chars->data()),
                          static_cast<jsize>(chars->size()));
}

bool checkArrayRange(JNIEnv* env, jbyteArray array, jint offset, jint length) {
    if (array == nullptr) {
        throwException(env, "java/lang/NullPointerException", "buffer is null");
        return false;
    }
    const jsize size = env->GetArrayLength(array);
    // offset + length computed in 64 bits: no signed overflow for any pair of ints.
    const long long end = static_cast<long long>(offset) + static_cast<long long>(length);
    // With an array of 10, offset 8 and length 4 give end 12 and fail, while offset 10 and length
    // 0 pass as an empty range.
    if (offset < 0 || length < 0 || end > size) {
        // Holds the longest message: 31 characters of text and three ints of at most 11 each make
        // 64, plus the NUL.
        char message[96];
        std::snprintf(message, sizeof message, "offset %d, length %d, array length %d", offset,
                      length, size);
        throwException(env, "java/lang/ArrayIndexOutOfBoundsException", message);
        return false;
    }
    return true;
}

bool loadBytes(JNIEnv* env, jbyteArray array, jint offset, jint count, std::uint8_t* out) {
    env->GetByteArrayRegion(array, offset, count, reinterpret_cast<jbyte*>(out));
    // The region call returns nothing, so a pending exception is the one sign that it failed.
    return !env->ExceptionCheck();
}

bool storeBytes(JNIEnv* env, jbyteArray array, jint offset, const std::uint8_t* bytes, jint count) {
    env->SetByteArrayRegion(array, offset, count, reinterpret_cast<const jbyte*>(bytes));
    return !env->ExceptionCheck();
}

PortRef requirePort(JNIEnv* env, jint handle) {
    PortRef port = allports().find(handle);
    if (!port) throwIOException(env, "Port not open (unknown or closed handle)");
    return port;
}

bool findWaitToken(JNIEnv* env, jlong id, WaitTokenRef& out) {
    // Cleared first, so id 0 succeeds with a null token; callers must test the return value, not
    // `out`, for failure.
    out = nullptr;
    if (id == 0) return true;
    out = allWaitTokens().find(id);
    if (out) return true;
    throwIOException(env, "Unknown wait token");
    return false;
}

}  // namespace halcyon::jni
