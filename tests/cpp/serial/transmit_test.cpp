// SPDX-License-Identifier: Apache-2.0
// Transmit, drain, break, modem lines and the diagnostic dumps, over real ptys and a virtual
// null-modem cable.
#include "serial/transmit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "null_modem.h"
#include "os/os.h"
#include "pty_pair.h"
#include "serial/line_params.h"
#include "serial/serial_port.h"

using namespace halcyon;
using halcyon::testing::NullModem;
using halcyon::testing::PtyPair;

namespace {

// A xorshift generator with a fixed seed, so each call gives the same sequence and a failure can
// be repeated. The seed must not be zero, since shifting and xoring zero yields zero forever.
// Reordered or lost chunks show up because the data has no short period.
std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t x = 2463534242u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

// A port opened on a device, released at the end of the scope.
class OpenPort {
public:
    // Only a positive handle means success. Otherwise port_ stays null, and tests must check ok()
    // before they call fd() or info(), which dereference it.
    explicit OpenPort(const std::string& path) : handle_(openSerialPort(path)) {
        if (handle_ > 0) port_ = allports().find(handle_);
    }
    ~OpenPort() {
        // The reference goes first, so that closing the handle can release the record and its
        // descriptor.
        port_.reset();
        if (handle_ > 0) closeSerialPort(handle_);
    }
    bool ok() const { return port_ != nullptr; }
    int fd() const { return port_->fd.get(); }
    PortInfo& info() { return *port_; }
    // Setting the handle to 0 keeps the destructor from closing it a second time. port_ still
    // holds the record afterwards.
    void close() { closeSerialPort(std::exchange(handle_, 0)); }

private:
    int handle_;
    PortRef port_;
};

// Reads from `fd` until `size` bytes came or 5 s pass without progress; with `slow`, reads
// 4 KiB at a time with a pause, so that the writer keeps finding the queue full.
std::vector<std::uint8_t> readAll(int fd, std::size_t size, bool slow) {
    std::vector<std::uint8_t> out;
    std::uint8_t buf[65536];
    while (out.size() < size) {
        pollfd pfd{fd, POLLIN, 0};
        const int rc = ::poll(&pfd, 1, 5000);
        // A timeout or an end of the data returns what has come so far, so callers must compare
        // the size themselves.
        if (rc == 0) break;
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The request is capped at what is still missing, so bytes beyond `size` stay in the
        // device.
        const std::size_t want = std::min(slow ? std::size_t{4096} : sizeof buf, size - out.size());
        const ssize_t n = ::read(fd, buf, want);
        // Poll may report data that a non-blocking read then does not get; both errors mean trying
        // again, not the end.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
        // One mebibyte takes at least 256 reads of 4 KiB, so the pauses alone add up to at least
        // 128 ms.
        if (slow) ::usleep(500);
    }
    return out;
}

}  // namespace

TEST(Transmit, OneMebibyteToASlowPeerArrivesWholeAndInOrder) {
    PtyPair pty;
    OpenPort port(pty.slavePath());
    ASSERT_TRUE(port.ok());
    const auto data = pattern(1 << 20);
    // The reader must run before the write starts: the pty queue holds far less than 1 MiB, so
    // writeAll needs someone emptying it to finish.
    auto received =
        std::async(std::launch::async, [&] { return readAll(pty.master(), data.size(), true); });

    const auto result =
        transmit::writeAll(port.fd(), data.data(), data.size(), port.info().closeWakeup.fd());
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.written, data.size());
    // writeAll returns once the device has accepted the bytes, which is earlier than the peer
    // reading them; the drain covers the rest.
    EXPECT_EQ(transmit::drainOutput(port.fd()), 0);
    // Nothing is left on the writer's side once the drain returned: close the port at once.
    port.close();
    const auto got = received.get();
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "bytes reordered or corrupted";
}

TEST(Transmit, ZeroLengthWritesNothing) {
    PtyPair pty;
    OpenPort port(pty.slavePath());
    ASSERT_TRUE(port.ok());
    const std::uint8_t none = 0;
    // A valid pointer is passed with size 0, so the case tests the length alone.
    const auto result = transmit::writeAll(port.fd(), &none, 0, port.info().closeWakeup.fd());
    EXPECT_EQ(result.written, 0u);
    EXPECT_EQ(result.error, 0);
}

TEST(Transmit, CloseDuringAWriteEndsItAndKeepsWhatWasAccepted) {
    PtyPair pty;
    OpenPort port(pty.slavePath());
    ASSERT_TRUE(port.ok());
    const auto data = pattern(1 << 20);
    // Nobody reads the peer, so the write cannot finish before the close.
    auto writing = std::async(std::launch::async, [&] {
        return transmit::writeAll(port.fd(), data.data(), data.size(),
                                  port.info().closeWakeup.fd());
    });
    ::usleep(50000);
    // By now the write has normally filled the queue and is waiting for room. The signal has to
    // wake it through the descriptor passed as the last argument.
    port.info().closeWakeup.signal();
    ASSERT_EQ(writing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto result = writing.get();
    EXPECT_EQ(result.error, ECANCELED);
    // A smaller count proves that the write was cut short, and it is the exact number of bytes
    // that the peer must find below.
    ASSERT_LT(result.written, data.size());
    const auto got = readAll(pty.master(), result.written, false);
    ASSERT_EQ(got.size(), result.written);
    // The accepted bytes must be the front of the data, so that a caller could go on from
    // result.written.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
}

TEST(Transmit, AlreadyClosedPortSendsNothing) {
    PtyPair pty;
    OpenPort port(pty.slavePath());
    ASSERT_TRUE(port.ok());
    // The signal comes before the write. The queue is empty and could take all 16 bytes, so a
    // count of 0 shows that the wake-up is looked at before anything is sent.
    port.info().closeWakeup.signal();
    const auto data = pattern(16);
    const auto result =
        transmit::writeAll(port.fd(), data.data(), data.size(), port.info().closeWakeup.fd());
    EXPECT_EQ(result.error, ECANCELED);
    EXPECT_EQ(result.written, 0u);
}

TEST(Transmit, HungUpDeviceFails) {
    PtyPair pty;
    OpenPort port(pty.slavePath());
    ASSERT_TRUE(port.ok());
    // Closing the master hangs up the slave. The test leaves the exact error open but rules out
    // ECANCELED, which stands for a close on this side.
    pty.closeMaster();
    const auto data = pattern(64);
    const auto result =
        transmit::writeAll(port.fd(), data.data(), data.size(), port.info().closeWakeup.fd());
    EXPECT_NE(result.error, 0);
    EXPECT_NE(result.error, ECANCELED);
}

TEST(Transmit, PtyHasNoModemLinesButTakesABreak) {
    PtyPair pty;
    OpenPort port(pty.slavePath());
    ASSERT_TRUE(port.ok());
    const transmit::ModemLines lines = transmit::readModemLines(port.fd());
    // No value together with error 0 means that the device has no such lines, as distinct from a
    // failed query.
    EXPECT_EQ(lines.bits, std::nullopt);
    EXPECT_EQ(lines.error, 0);
    for (bool on : {true, false}) {
        EXPECT_EQ(transmit::setModemLines(port.fd(), TIOCM_DTR, on), -1);
        EXPECT_EQ(transmit::setModemLines(port.fd(), TIOCM_RTS, on), -1);
    }
    EXPECT_EQ(transmit::sendBreak(port.fd()), 0);
    // /dev/null opens without trouble but is no terminal, so the terminal calls on it must fail.
    UniqueFd notTty(::open("/dev/null", O_RDWR));
    EXPECT_EQ(transmit::sendBreak(notTty.get()), -1);
    EXPECT_EQ(transmit::drainOutput(notTty.get()), -1);
}

TEST(Transmit, StatusFlagsUseTheJavaSidesValues) {
    const transmit::StatusValues serialConstants = {1, 2, 4, 8, 16, 32};
    // A second set with scattered, unordered values shows that the result is built from the table
    // and not from the bit positions of the system's flags.
    const transmit::StatusValues other = {0x100, 0x4000, 0x2, 0x10000, 0x40, 0x1};
    struct Case {
        int lines;
        int expectSerialConstants;
        int expectOther;
    };
    // LE, ST and SR have no entry in the tables and add nothing. The last row sets all nine lines,
    // and the six known ones give 1 + 2 + 4 + 8 + 16 + 32 = 63.
    const Case cases[] = {
        {TIOCM_DTR | TIOCM_CTS | TIOCM_CAR, 1 | 4 | 32, 0x100 | 0x2 | 0x1},
        {TIOCM_RTS | TIOCM_DSR | TIOCM_RNG, 2 | 8 | 16, 0x4000 | 0x10000 | 0x40},
        {TIOCM_LE | TIOCM_ST | TIOCM_SR, 0, 0},
        {0, 0, 0},
        {0x1ff, 63, 0x100 | 0x4000 | 0x2 | 0x10000 | 0x40 | 0x1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(transmit::mapStatusFlags(c.lines, serialConstants), c.expectSerialConstants);
        EXPECT_EQ(transmit::mapStatusFlags(c.lines, other), c.expectOther);
    }
    // A constant missing in Java holds -1, which is then what a line that is on reports.
    EXPECT_EQ(transmit::mapStatusFlags(TIOCM_CAR, {1, 2, 4, 8, 16, -1}), -1);
}

TEST(Transmit, PrintTiocNamesTheSetLines) {
    EXPECT_EQ(transmit::formatTIOC(0), "TIOC 0\n");
    // DTR is 0x002 and CAR is 0x040, so with 0x200 the number is 0x242. An unknown bit shows in
    // the number but gets no line of its own.
    EXPECT_EQ(transmit::formatTIOC(TIOCM_DTR | TIOCM_CAR | 0x200),
              "TIOC 242\nTIOC: Data Terminal Ready\nTIOC: Carrier Detect\n");
    // With all nine bits set, the names come in the order of rising bit values.
    EXPECT_EQ(transmit::formatTIOC(0x1ff),
              "TIOC 1ff\nTIOC: Line Enable\nTIOC: Data Terminal Ready\nTIOC: Request To Send\n"
              "TIOC: Secondary Transmit\nTIOC: Secondary Receive\nTIOC: Clear To Send\n"
              "TIOC: Carrier Detect\nTIOC: Ring\nTIOC: Data Set Ready\n");
}

TEST(Transmit, HexdumpOfTwentyBytes) {
    std::vector<std::uint8_t> bytes(20);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>('A' + i);
    // 0x00 and 0xff replace 'B' and 'C' to cover bytes that cannot be printed; both appear as dots
    // in the text column.
    bytes[1] = 0x00;
    bytes[2] = 0xff;
    const std::string rev = "\x1b[7m", plain = "\x1b[m";
    std::string expected = "\n\x1b[1mframe\x1b[m [20 bytes]:\n\n";
    // Row labels start at the given offset of 0x100, and the second row follows 16 bytes later at
    // 0110.
    expected += "0100: 41 00 ff 44 45 46 47 48   49 4a 4b 4c 4d 4e 4f 50   " + rev +
                "A..DEFGHIJKLMNOP" + plain + "\n";
    expected += "0110: 51 52 53 54 -- -- -- --   -- -- -- -- -- -- -- --   " + rev + "QRST";
    // The last row holds 4 of 16 bytes, so 12 places are filled up. Each one leaves reverse video
    // for its blank and switches it on again, which keeps the column width.
    for (int i = 0; i < 12; ++i) expected += plain + " " + rev;
    expected += plain + "\n\n";
    EXPECT_EQ(transmit::formatHexdump(bytes.data(), 20, 0x100, "frame"), expected);
}

TEST(Transmit, HexdumpRowsAndBlankLineAfterEveryEighth) {
    // With a null pointer and a length of zero or less, only a newline comes out and no byte may
    // be read.
    EXPECT_EQ(transmit::formatHexdump(nullptr, 0, 0, nullptr), "\n");
    EXPECT_EQ(transmit::formatHexdump(nullptr, -5, 0, nullptr), "\n");
    const auto bytes = pattern(16 * 9);
    const std::string text = transmit::formatHexdump(bytes.data(), 16 * 9, 0, nullptr);
    // Nine rows of 16 bytes put the ninth at 8 * 16 = 0x80, the first row to follow a blank line;
    // the eighth, at 0x70, must not have one.
    EXPECT_NE(text.find("\n\n0080: "), std::string::npos) << "blank line after row 8";
    EXPECT_EQ(text.find("\n\n0070: "), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
}

// Both ends of a null-modem cable are ports at 115200 8N1; bytes go both ways intact.
TEST(Transmit, NullModemCarriesBothWaysAt115200EightNoneOne) {
    NullModem cable;
    OpenPort a(cable.endA());
    OpenPort b(cable.endB());
    ASSERT_TRUE(a.ok() && b.ok());
    line::KeyTables keys;
    keys.databits_key = {5, 6, 7, 8};
    keys.stopbits_key = {1, 3, 2};
    keys.parity_key = {0, 2, 1};
    keys.flowctrl_key = {1, 2, 4, 8};
    for (OpenPort* end : {&a, &b}) {
        os::LineTermios current;
        ASSERT_TRUE(os::readLineTermios(end->fd(), current));
        // The plan starts from the settings just read from the device, which are also passed to
        // applyOrRestore. The values 8, 1 and 0 for data bits, stop bits and parity each appear in
        // the key tables above.
        const auto plan = line::planSettings(current, {true, 115200, 8, 1, 0, 0}, keys, 0);
        ASSERT_TRUE(plan.errors.empty());
        ASSERT_TRUE(line::applyOrRestore(end->fd(), plan.settings, current));
    }
    auto toB = pattern(200000);
    // Two leading 0xff bytes make sure that the doubling is met at the very start: they arrive as
    // four.
    toB[0] = toB[1] = 0xff;
    const std::vector<std::uint8_t> toA(300, 0xff);

    // The raw receive mode delivers every received 0xFF doubled (the receive engine undoes it).
    const auto escaped = [](const std::vector<std::uint8_t>& in) {
        std::vector<std::uint8_t> out;
        for (std::uint8_t byte : in) {
            out.push_back(byte);
            if (byte == 0xff) out.push_back(byte);
        }
        return out;
    };
    // Readers wait for the escaped size, not the sent one; the 300 bytes for A, all 0xff, arrive
    // as 600.
    const auto expectB = escaped(toB);
    const auto expectA = escaped(toA);
    // Both readers start before the first write. The writes below run one after the other, and the
    // 200000 bytes could not finish with nobody reading at B.
    auto atB =
        std::async(std::launch::async, [&] { return readAll(b.fd(), expectB.size(), false); });
    auto atA =
        std::async(std::launch::async, [&] { return readAll(a.fd(), expectA.size(), false); });
    // The -1 stands in place of a wake-up descriptor, so these writes cannot be ended by a close
    // signal.
    EXPECT_EQ(transmit::writeAll(a.fd(), toB.data(), toB.size(), -1).written, toB.size());
    EXPECT_EQ(transmit::writeAll(b.fd(), toA.data(), toA.size(), -1).written, toA.size());
    EXPECT_EQ(transmit::drainOutput(a.fd()), 0);
    EXPECT_EQ(transmit::drainOutput(b.fd()), 0);
    EXPECT_TRUE(atB.get() == expectB);
    EXPECT_TRUE(atA.get() == expectA);
    EXPECT_EQ(cable.relayResult(), 0);
}
