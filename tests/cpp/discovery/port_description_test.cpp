// SPDX-License-Identifier: Apache-2.0
// Port descriptions from a fake sysfs tree in a temporary directory: the device nodes are links
// to /dev/null, so the tree needs no privileges.
#include "discovery/port_description.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

namespace fs = std::filesystem;
using namespace halcyon;

namespace {

// Each instance builds its tree under a root of its own and removes it on destruction, so tests
// share nothing. A test first calls addAdapter or addUart, then may break single entries by way of
// usb_ and sources_, and asks for the description last.
class FakeSysfs {
public:
    FakeSysfs() {
        char pattern[] = "/tmp/halcyon-sysfs-XXXXXX";
        // mkdtemp writes the final name into its argument, so pattern has to be a writable array;
        // a string literal would not do. root_ keeps a copy that outlives the array.
        root_ = ::mkdtemp(pattern);
        sources_.ttyClassDir = root_ + "/sys/class/tty";
        sources_.devDir = root_ + "/dev";
        fs::create_directories(sources_.ttyClassDir);
        fs::create_directories(sources_.devDir + "/serial/by-id");
        fs::create_directories(sources_.devDir + "/serial/by-path");
    }
    // remove_all deletes symbolic links without following them, so the links to /dev/null go and
    // their target stays.
    ~FakeSysfs() { fs::remove_all(root_); }

    // An FTDI-like adapter on bus 1 port 1 as ttyUSB0, with its by-id and by-path links.
    void addAdapter() {
        // The last component, 1-1, is what the adapter test expects as busLocation. The ids and
        // strings lie in this device directory, the interface number one level below and the tty's
        // port one level below that.
        usb_ = root_ + "/sys/devices/pci0000:00/0000:00:10.0/usb1/1-1";
        const std::string iface = usb_ + "/1-1:1.0";
        const std::string port = iface + "/ttyUSB0";
        const std::string driver = root_ + "/sys/bus/usb-serial/drivers/ftdi_sio";
        fs::create_directories(port);
        fs::create_directories(driver);
        // The values end in a newline as sysfs attributes do; the tests expect them without it.
        write(usb_ + "/idVendor", "0403\n");
        write(usb_ + "/idProduct", "6001\n");
        write(usb_ + "/manufacturer", "QEMU\n");
        write(usb_ + "/product", "QEMU USB SERIAL\n");
        write(usb_ + "/serial", "1-0000:00:10.0-1\n");
        write(iface + "/bInterfaceNumber", "00\n");
        // The expected driver name, ftdi_sio, appears only as the last component of this link's
        // target.
        fs::create_directory_symlink(driver, port + "/driver");
        fs::create_directories(sources_.ttyClassDir + "/ttyUSB0");
        // Seen from this link's target, the interface directory is one level up and the device
        // directory with idVendor two levels up.
        fs::create_directory_symlink(port, sources_.ttyClassDir + "/ttyUSB0/device");
        fs::create_symlink("/dev/null", sources_.devDir + "/ttyUSB0");
        // A relative target counts from the link's own directory: dev/serial/by-id/../../ttyUSB0
        // is dev/ttyUSB0, inside the temporary tree.
        fs::create_symlink("../../ttyUSB0",
                           sources_.devDir + "/serial/by-id/usb-QEMU_QEMU_USB_SERIAL-if00-port0");
        fs::create_symlink("../../ttyUSB0",
                           sources_.devDir + "/serial/by-path/pci-0000:00:10.0-usb-0:1:1.0-port0");
    }

    // A platform 8250 UART as ttyS0; with `serialBase`, as kernels from 6.5 lay it out, the
    // serial core's controller and port devices (bus serial-base, drivers ctrl and port)
    // between the UART and its tty.
    void addUart(bool serialBase) {
        const std::string platform = root_ + "/sys/devices/platform/serial8250";
        const std::string bus = root_ + "/sys/bus";
        fs::create_directories(bus + "/platform/drivers/serial8250");
        fs::create_directories(bus + "/serial-base/drivers/ctrl");
        fs::create_directories(bus + "/serial-base/drivers/port");
        fs::create_directories(platform);
        // A subsystem link names the device's bus by its target's last component: platform here,
        // serial-base for the two levels added below.
        fs::create_directory_symlink(bus + "/platform", platform + "/subsystem");
        fs::create_directory_symlink(bus + "/platform/drivers/serial8250", platform + "/driver");
        std::string device = platform;
        if (serialBase) {
            const std::pair<const char*, const char*> levels[] = {{"serial8250:0", "ctrl"},
                                                                  {"serial8250:0.0", "port"}};
            // Each pass goes one directory deeper, so device ends as
            // serial8250/serial8250:0/serial8250:0.0, with links of its own at each level. Without
            // serialBase it stays the UART itself.
            for (const auto& [level, driver] : levels) {
                device += std::string("/") + level;
                fs::create_directories(device);
                fs::create_directory_symlink(bus + "/serial-base", device + "/subsystem");
                fs::create_directory_symlink(bus + "/serial-base/drivers/" + driver,
                                             device + "/driver");
            }
        }
        fs::create_directories(device + "/tty/ttyS0");
        fs::create_directories(sources_.ttyClassDir + "/ttyS0");
        write(sources_.ttyClassDir + "/ttyS0/uartclk", "1843200\n");
        // The link leads to the innermost device. With serialBase the nearest driver link there
        // says port, and the one saying serial8250 is two levels up.
        fs::create_directory_symlink(device, sources_.ttyClassDir + "/ttyS0/device");
        fs::create_symlink("/dev/null", sources_.devDir + "/ttyS0");
    }

    // The stream is a temporary, so the file is flushed and closed when the statement ends. An
    // existing file is truncated, which lets the bad-input cases replace an attribute that
    // addAdapter wrote.
    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    // Fixed to ttyUSB0; the UART test calls describeLinuxSerialPort itself with ttyS0.
    std::optional<PortDescription> describe() {
        return describeLinuxSerialPort(sources_, "ttyUSB0", sources_.devDir + "/ttyUSB0");
    }

    // usb_ is empty until addAdapter has run, so paths built from it are meaningful only after
    // that call.
    std::string root_, usb_;
    LinuxPortSources sources_;
};

TEST(PortDescription, UsbAdapterIsDescribedFromSysfs) {
    FakeSysfs sysfs;
    sysfs.addAdapter();
    const auto d = sysfs.describe();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, PortKind::UsbAdapter);
    EXPECT_EQ(d->driver, "ftdi_sio");
    EXPECT_EQ(d->vendorId, "0403");
    EXPECT_EQ(d->productId, "6001");
    EXPECT_EQ(d->manufacturer, "QEMU");
    EXPECT_EQ(d->product, "QEMU USB SERIAL");
    EXPECT_EQ(d->serialNumber, "1-0000:00:10.0-1");
    EXPECT_EQ(d->interfaceNumber, "00");
    EXPECT_EQ(d->busLocation, "1-1");
    // Asserted, not just expected, because the next line reads element 0.
    ASSERT_EQ(d->byIdLinks.size(), 1u);
    EXPECT_EQ(fs::path(d->byIdLinks[0]).filename(), "usb-QEMU_QEMU_USB_SERIAL-if00-port0");
    ASSERT_EQ(d->byPathLinks.size(), 1u);
}

// A UART's driver is the controller's, also where the serial core's own devices stand between
// the UART and its tty.
TEST(PortDescription, UartDriverIsTheControllersWithOrWithoutTheSerialCoresDevices) {
    for (const bool serialBase : {false, true}) {
        // A new tree for each layout: creating the same symbolic links a second time would throw.
        FakeSysfs sysfs;
        sysfs.addUart(serialBase);
        const auto d =
            describeLinuxSerialPort(sysfs.sources_, "ttyS0", sysfs.sources_.devDir + "/ttyS0");
        ASSERT_TRUE(d) << serialBase;
        EXPECT_EQ(d->kind, PortKind::Uart) << serialBase;
        EXPECT_EQ(d->driver, "serial8250") << serialBase;
    }
}

// Bad attributes leave their field empty and the rest of the description whole.
struct BadAttribute {
    // Becomes the last part of the test's name, so it must be unique among the cases and hold only
    // letters, digits and underscores.
    const char* name;
    // Runs after addAdapter and damages one attribute of the finished tree.
    std::function<void(FakeSysfs&)> spoil;
    // Picks the one field that the damage must leave empty.
    std::function<std::string(const PortDescription&)> field;
};

class PortDescriptionBadInput : public ::testing::TestWithParam<BadAttribute> {};

TEST_P(PortDescriptionBadInput, FieldIsEmptyAndTheRestStays) {
    FakeSysfs sysfs;
    sysfs.addAdapter();
    GetParam().spoil(sysfs);
    const auto d = sysfs.describe();
    ASSERT_TRUE(d);
    EXPECT_EQ(GetParam().field(*d), "");
    // No case touches idVendor or the driver link, so these two stand for the rest of the
    // description.
    EXPECT_EQ(d->vendorId, "0403");
    EXPECT_EQ(d->driver, "ftdi_sio");
}

// In NotUtf8, the byte e9 would open a three-byte UTF-8 sequence, but a newline follows it.
// LongerThanAPage writes 5000 bytes, more than a page of 4096.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortDescriptionBadInput,
    ::testing::Values(
        BadAttribute{"MissingSerial", [](FakeSysfs& s) { fs::remove(s.usb_ + "/serial"); },
                     [](const PortDescription& d) { return d.serialNumber; }},
        BadAttribute{"NotUtf8",
                     [](FakeSysfs& s) { FakeSysfs::write(s.usb_ + "/manufacturer", "Caf\xe9\n"); },
                     [](const PortDescription& d) { return d.manufacturer; }},
        BadAttribute{
            "LongerThanAPage",
            [](FakeSysfs& s) { FakeSysfs::write(s.usb_ + "/product", std::string(5000, 'x')); },
            [](const PortDescription& d) { return d.product; }},
        BadAttribute{"UnreadableIsADirectory",
                     [](FakeSysfs& s) {
                         // Opening a directory for reading succeeds on Linux but reading it fails,
                         // even for root, whom permission bits would not stop.
                         fs::remove(s.usb_ + "/serial");
                         fs::create_directory(s.usb_ + "/serial");
                     },
                     [](const PortDescription& d) { return d.serialNumber; }},
        BadAttribute{
            "MalformedInterfaceNumber",
            [](FakeSysfs& s) { FakeSysfs::write(s.usb_ + "/1-1:1.0/bInterfaceNumber", "zz\n"); },
            [](const PortDescription& d) { return d.interfaceNumber; }}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(PortDescription, ByIdLinkPointingNowhereIsLeftOut) {
    FakeSysfs sysfs;
    sysfs.addAdapter();
    // Nothing creates ttyUSB9, so by-id now holds two links and only the one to ttyUSB0 may be
    // reported.
    fs::create_symlink("../../ttyUSB9",
                       sysfs.sources_.devDir + "/serial/by-id/usb-gone-if00-port0");
    const auto d = sysfs.describe();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->byIdLinks.size(), 1u);
}

TEST(PortDescription, VanishedPortGivesNoDescription) {
    FakeSysfs sysfs;
    sysfs.addAdapter();
    // Only the device link goes; the class directory and the device node stay, so this link alone
    // decides the result.
    fs::remove(sysfs.sources_.ttyClassDir + "/ttyUSB0/device");
    EXPECT_FALSE(sysfs.describe());
}

TEST(PortDescription, MissingDeviceNodeGivesNoDescription) {
    FakeSysfs sysfs;
    sysfs.addAdapter();
    // The reverse case: the sysfs side stays whole and only the node is gone.
    fs::remove(sysfs.sources_.devDir + "/ttyUSB0");
    EXPECT_FALSE(sysfs.describe());
}

TEST(PortDescription, UsbIdsMissingMeansNotUsb) {
    FakeSysfs sysfs;
    sysfs.addAdapter();
    // idProduct still holds 6001, yet productId must come back empty: one id without the other
    // does not count.
    fs::remove(sysfs.usb_ + "/idVendor");
    const auto d = sysfs.describe();
    ASSERT_TRUE(d);
    EXPECT_NE(d->kind, PortKind::UsbAdapter);
    EXPECT_EQ(d->productId, "");
}

}  // namespace
