// SPDX-License-Identifier: Apache-2.0
// Port descriptions for Java: one flat string array, kPortDescriptionFields entries per port in
// the order PortDescriptor reads them (link lists joined with newlines).
#include <optional>
#include <string>
#include <vector>

#include "com_corvid_comm_HalcyonDriver.h"
#include "discovery/port_description.h"
#include "jni_util.h"

using namespace halcyon;

namespace {

constexpr int kPortDescriptionFields = 12;

std::string joinLines(const std::vector<std::string>& lines) {
    std::string joined;
    for (const std::string& line : lines) {
        if (line.find('\n') != std::string::npos) continue;  // could not be split again
        if (!joined.empty()) joined += '\n';
        joined += line;
    }
    return joined;
}

std::vector<std::string> fieldsOf(const PortDescription& d) {
    return {d.device,
            portKindName(d.kind),
            d.driver,
            d.vendorId,
            d.productId,
            d.manufacturer,
            d.product,
            d.serialNumber,
            d.interfaceNumber,
            d.busLocation,
            joinLines(d.byIdLinks),
            joinLines(d.byPathLinks)};
}

}  // namespace

JNIEXPORT jobjectArray JNICALL
Java_com_corvid_comm_HalcyonDriver_describeSerialPorts(JNIEnv* env, jobject, jstring mapFile) {
    return jni::guarded(env, static_cast<jobjectArray>(nullptr), [&]() -> jobjectArray {
        const std::optional<std::string> mapPath =
            mapFile != nullptr ? jni::toUtf8(env, mapFile) : std::nullopt;
        if (env->ExceptionCheck()) return nullptr;
        const bool useMap = mapPath && mapPath->find('\0') == std::string::npos;
        const auto ports = describeSerialPorts(useMap ? mapPath->c_str() : nullptr);

        jni::LocalRef<jclass> stringClass(env, env->FindClass("java/lang/String"));
        if (!stringClass) return nullptr;
        const auto size = static_cast<jsize>(ports.size() * kPortDescriptionFields);
        jobjectArray out = env->NewObjectArray(size, stringClass.get(), nullptr);
        if (out == nullptr) return nullptr;
        jsize index = 0;
        for (const PortDescription& port : ports) {
            for (const std::string& field : fieldsOf(port)) {
                // Every field is valid UTF-8 (checked when read); a null here means the VM failed.
                jni::LocalRef<jstring> text(env, jni::newJavaString(env, field));
                if (env->ExceptionCheck()) return nullptr;
                env->SetObjectArrayElement(out, index++, text.get());
            }
        }
        return out;
    });
}
