// SPDX-License-Identifier: Apache-2.0
// Line parameters of a serial port: setNativeSerialPortParams and the five queries.
#include <cerrno>

#include "com_corvid_comm_HalcyonSerial.h"
#include "jni_util.h"
#include "os/termios2_linux.h"
#include "serial/line_params.h"
#include "serial/receive/receive.h"

using namespace halcyon;

namespace {

// The Java constants of the key tables (databits_key, stopbits_key, parity_key, flowctrl_key),
// read once, in table order; the group's loaded flag is the process-wide global_init.
jni::ConstantGroup<14> lineKeys({"DATABITS_5", "DATABITS_6", "DATABITS_7", "DATABITS_8",
                                 "STOPBITS_1", "STOPBITS_1_5", "STOPBITS_2", "PARITY_NONE",
                                 "PARITY_EVEN", "PARITY_ODD", "FLOWCONTROL_RTSCTS_IN",
                                 "FLOWCONTROL_RTSCTS_OUT", "FLOWCONTROL_XONXOFF_IN",
                                 "FLOWCONTROL_XONXOFF_OUT"});

// The key tables as they stand: zeros until a set call has read the constants.
line::KeyTables keyTables() {
    // The slot count runs on through all four loops, so their order must follow the order of the
    // names given to lineKeys. With four data-bit names the stop-bit keys start at slot 4, parity
    // at 7 and flow control at 10; swapping two loops would hand out the wrong constants without
    // an error.
    line::KeyTables keys;
    std::size_t slot = 0;
    for (int& key : keys.databits_key) key = lineKeys[slot++];
    for (int& key : keys.stopbits_key) key = lineKeys[slot++];
    for (int& key : keys.parity_key) key = lineKeys[slot++];
    for (int& key : keys.flowctrl_key) key = lineKeys[slot++];
    return keys;
}

constexpr const char* kUnsupported = "tessera/comm/UnsupportedCommOperationException";

// Reads the settings for a query; 0 with java/io/IOException `message` pending on failure.
template <typename Answer>
jint query(JNIEnv* env, jint handle, const char* message, Answer answer) {
    // The answer callback runs inside withPort, so it may use the port as well as the settings
    // just read.
    return jni::withPort(env, handle, jint{0}, [&](PortInfo& port) -> jint {
        os::LineTermios settings;
        // A successful call need not reset errno, so it is cleared here; after a failed read it
        // cannot hold a number left by some earlier call.
        errno = 0;
        if (!os::readLineTermios(port.fd.get(), settings)) {
            jni::throwIOException(env, message);
            return 0;
        }
        return answer(port, settings);
    });
}

}  // namespace

// The work runs in a fixed order: read the present settings, plan the new ones, apply them, then
// record the flow control keys. Each failure returns before the next step, with a Java exception
// pending.
JNIEXPORT void JNICALL Java_com_corvid_comm_HalcyonSerial_setNativeSerialPortParams(
    JNIEnv* env, jobject self, jint handle, jint raw, jint baud, jint dataBits, jint stopBits,
    jint parity, jint flowControl) {
    jni::withPortVoid(env, handle, [&](PortInfo& port) {
        const int fd = port.fd.get();
        // The saved settings serve twice: the plan starts from them, and applyOrRestore gets them
        // as the state to go back to.
        os::LineTermios saved;
        if (!os::readLineTermios(fd, saved)) {
            jni::throwIOException(env, "set params, Cannot get term info from ioctl (JNI)");
            return;
        }
        // Any nonzero raw value counts as raw mode; the other numbers go to the planner as Java
        // gave them.
        const line::ParamRequest request{raw != 0, baud, dataBits, stopBits, parity, flowControl};
        // The test order matters: a request that needs no key tables makes no lookup of Java
        // constants, so a missing constant cannot make it fail.
        if (line::needsKeyTables(request) && !lineKeys.ensureLoaded(env, self)) {
            return;  // NoSuchFieldError pending
        }
        // The planner gets its inputs as arguments, including the hard flow keys recorded by the
        // last successful call and whether this descriptor takes a speed given as a plain number.
        // Nothing on the device is changed by this call's result until applyOrRestore.
        const line::ParamPlan plan = line::planSettings(
            saved, request, keyTables(), port.hardFlowKeys.load(), os::speedByNumberSupported(fd));
        if (!plan.errors.empty()) {
            // Nothing is applied; each throw replaces the one before, so Java sees the last.
            for (line::ParamError error : plan.errors) {
                jni::throwException(env, kUnsupported, line::messageFor(error));
            }
            return;
        }
        if (!line::applyOrRestore(fd, plan.settings, saved)) {
            jni::throwIOException(env, "Error setting serial port parameters");
            return;
        }
        // Stored after the settings were applied, so a refused or failed request leaves the former
        // keys in place. The next plan and nativeGetFlowctrl both read this value and would
        // otherwise disagree with the device.
        port.hardFlowKeys.store(plan.hardFlowKeys);
        // The raw mode marks errors: a port left in fast receive decodes marks again.
        if (request.raw) setErrorMarks(port, true);
    });
}

// The speed is worked out from the settings alone, so unlike the other four queries this one does
// not depend on the key constants having been read.
JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonSerial_nativeGetBaudRate(JNIEnv* env, jobject,
                                                                            jint handle) {
    return query(env, handle, "nativeGetBaudRate, Cannot get term info from ioctl (JNI)",
                 [](PortInfo&, const os::LineTermios& t) { return line::queryBaudRate(t); });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonSerial_nativeGetDataBits(JNIEnv* env, jobject,
                                                                            jint handle) {
    // The answer is looked up in the key tables, so Java gets one of its own constants. A query
    // does not load them itself; that is left to the set call.
    return query(
        env, handle, "nativeGetDatabits, Cannot get term info from ioctl (JNI)",
        [](PortInfo&, const os::LineTermios& t) { return line::queryDataBits(t, keyTables()); });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonSerial_nativeGetStopBits(JNIEnv* env, jobject,
                                                                            jint handle) {
    return query(
        env, handle, "nativeGetStopBits, Cannot get term info from ioctl (JNI)",
        [](PortInfo&, const os::LineTermios& t) { return line::queryStopBits(t, keyTables()); });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonSerial_nativeGetParity(JNIEnv* env, jobject,
                                                                          jint handle) {
    return query(
        env, handle, "nativeGetParity, Cannot get term info from ioctl (JNI)",
        [](PortInfo&, const os::LineTermios& t) { return line::queryParity(t, keyTables()); });
}

JNIEXPORT jint JNICALL Java_com_corvid_comm_HalcyonSerial_nativeGetFlowctrl(JNIEnv* env, jobject,
                                                                            jint handle) {
    return query(env, handle, "nativeGetFlowctrl, Cannot get term info from ioctl (JNI)",
                 [](PortInfo& port, const os::LineTermios& t) {
                     // The recorded hard flow keys go in beside the settings, so this answer rests
                     // on the port's own record as well as on what the device reports.
                     return line::queryFlowControl(t, keyTables(), port.hardFlowKeys.load());
                 });
}
