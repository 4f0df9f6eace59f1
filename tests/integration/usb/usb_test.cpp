// The USB transport, USB links and USB enumeration against emulated devices. Runs as the
// child of vellicore-usb-harness (see CMakeLists.txt for the devices it makes); the
// harness's control channel injects stalls and errors and reports what the devices saw.
#include "Module.h"
#include "SystemClass.h"
#include "tLinkCreate.h"
#include "Vellicore-C.h"
#include "discover.h"
#include "sim_module.h"
#include "simulator.h"
#include "tLink.h"
#include "tVersion.h"
#include "unix_streamusb.h"
#include "vcusb_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// One command on a line-based control socket; returns the reply line.
std::string control(const char* env, const std::string& command) {
    // The first argument is the name of an environment variable, not a socket path. There are two
    // such channels: one for the USB harness and one for the simulator behind the bridged devices.
    return vctest::controlAt(env, command);
}

std::string harness(const std::string& command) {
    return control("VC_USB_HARNESS_CONTROL", command);
}

// "ok a=1 b=x" -> {a: 1, b: x}
std::map<std::string, std::string> fields(const std::string& reply) {
    // Words without an equals sign, such as the leading ok, are dropped, and a repeated key keeps
    // its last value. Since callers index the map directly, a key absent from the reply reads as
    // an empty string, which makes std::stoull throw in the tests that expect a number.
    std::map<std::string, std::string> m;
    std::istringstream in(reply);
    std::string word;
    while (in >> word) {
        auto eq = word.find('=');
        if (eq != std::string::npos)
            m[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return m;
}

// Each call asks the harness again, so two calls around an action give its effect. The serial is
// the eight-digit text form, leading zeros included.
std::map<std::string, std::string> stats(const std::string& serial) {
    return fields(harness("stats " + serial));
}

// Reads until `count` bytes arrived, treating tErrNotReady as "nothing yet".
tErr readBytes(tStream* s, std::vector<uint8_t>& out, size_t count,
               std::chrono::milliseconds within = 5000ms) {
    // Bytes are appended and count is the total size wanted, so callers pass an empty vector. The
    // deadline is only looked at between reads, and one read on a silent device can itself block
    // for about a second, so the call may overrun by that much. Errors other than tErrNotReady end
    // it at once, with the bytes so far left in out.
    auto deadline = std::chrono::steady_clock::now() + within;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
        uint8_t b = 0;
        tErr err = tStream_Read(s, &b, 1);
        if (err == tErrNone)
            out.push_back(b);
        else if (err != tErrNotReady)
            return err;
    }
    return out.size() == count ? tErrNone : tErrTimeout;
}

// Skipping in SetUp keeps the test body from running, so without the harness these tests show as
// skipped and not as failed.
class UsbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("VC_USB_HARNESS_CONTROL") == nullptr)
            GTEST_SKIP() << "needs vellicore-usb-harness";
    }
};

// --- enumeration ---

struct Seen {
    // Keyed by serial number, so a device reported twice takes one entry. Comparing the map's size
    // with the returned count exposes that.
    std::map<uint32_t, uint16_t> devices; // serial number -> product id
};

// Setting found counts the device, and returning true asks for the next one.
bool collect(uint32_t serial, uint16_t product, bool* found, void* ref) {
    static_cast<Seen*>(ref)->devices[serial] = product;
    *found = true;
    return true;
}

// Counts the device like collect, but returning false ends the enumeration, so the expected total
// is 1 however many devices there are.
bool takeFirst(uint32_t, uint16_t, bool* found, void*) {
    *found = true;
    return false;
}

TEST_F(UsbTest, EnumerationListsFamilyDevicesWithEightCharacterSerials) {
    Seen seen;
    uint32_t count = vcusb_enumerate_devices(collect, &seen);
    // Product ids up to 0x7FFF are listed and those from 0x8000 on are not, with rows on both
    // sides of that border. Five rows are marked as listed, and the totals checked below must
    // equal that number.
    struct Row {
        uint32_t serial;
        bool listed;
        uint16_t product;
        const char* why;
    } rows[] = {
        {0x0000A001, true, 0x0021, "family device bridged to the simulator"},
        {0x0000B001, true, 0x0013, "product id 0x0013"},
        {0x0000B002, true, 0x7FFF, "highest family product id"},
        {0x0000B003, false, 0, "product id 0x8000 is outside the family"},
        {0x0000B004, false, 0, "product id 0x8001 is outside the family"},
        {0x0000B005, false, 0, "another vendor"},
        {0x0ABC1234, false, 0, "7-character serial string"},
        {0xABCD1234, false, 0, "9-character serial string (would parse to this prefix)"},
        {0x0123ABCD, true, 0x0024, "8-character serial with letters"},
        {0x0000B006, true, 0x0025, "listed even without a link interface"},
    };
    for (const Row& r : rows) {
        // Uses find because indexing would insert the missing serials and spoil the size check
        // after the loop.
        auto it = seen.devices.find(r.serial);
        EXPECT_EQ(it != seen.devices.end(), r.listed) << std::hex << r.serial << ": " << r.why;
        if (r.listed && it != seen.devices.end()) {
            EXPECT_EQ(it->second, r.product) << r.why;
        }
    }
    // Exact totals also catch devices that have no row here. Giving the harness another listed
    // device means changing this number, the next one and the one in
    // FreshContextAfterExitStillFindsDevices.
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(seen.devices.size(), 5u);

    // a callback that stops at once takes one device at most
    EXPECT_EQ(vcusb_enumerate_devices(takeFirst, nullptr), 1u);
}

TEST_F(UsbTest, DiscoveryFindsUSBDevicesAsLinkSpecifiers) {
    linkSpec* spec = tDiscovery_FindModule(USB, 0x0123ABCD, 0);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->type, uint32_t(USB));
    EXPECT_EQ(spec->serialNumber, 0x0123ABCDu);
    EXPECT_EQ(spec->usbId, 0x0123ABCDu);
    EXPECT_EQ(spec->model, 0x24u); // low byte of the product id
    EXPECT_EQ(spec->module, 0u);
    EXPECT_EQ(spec->router, 0u);
    // The specifier returned by tDiscovery_FindModule belongs to the caller.
    tLinkSpec_Destroy(&spec);
    EXPECT_EQ(tDiscovery_FindModule(USB, 0x0000B003, 0), nullptr); // product id 0x8000
}

TEST_F(UsbTest, FreshContextAfterExitStillFindsDevices) {
    ASSERT_NE(Vellicore_libusb_context(), nullptr);
    // Drops the context that the previous line obtained. The next call has to build a new one, and
    // the enumeration shows that it works and isn't just non-null.
    Vellicore_libusb_exit();
    ASSERT_NE(Vellicore_libusb_context(), nullptr);
    Seen seen;
    EXPECT_EQ(vcusb_enumerate_devices(collect, &seen), 5u);
}

// --- opening ---

TEST_F(UsbTest, OpenResults) {
    struct Row {
        uint32_t serial;
        tErr expected;
        const char* why;
    } rows[] = {
        {0, tErrParam, "serial number 0"},
        {0x7654FEDC, tErrNotFound, "no device has it"},
        {0x0000B003, tErrNotFound, "product id 0x8000 is not a family device"},
        {0x0000B006, tErrConfiguration, "no link interface"},
        {0x0000B001, tErrNone, "family device"},
    };
    for (const Row& r : rows) {
        // Starts as a bogus non-null pointer so that the null check below proves a failed open
        // writes null to its output. With a null start, an output left untouched would pass as
        // well.
        tStream* s = reinterpret_cast<tStream*>(1);
        EXPECT_EQ(tStream_CreateUSB(r.serial, &s), r.expected) << r.why;
        if (r.expected != tErrNone) {
            EXPECT_EQ(s, nullptr) << r.why;
        }
        tStream_Destroy(&s);
    }
    EXPECT_EQ(tStream_CreateUSB(0x0000B001, nullptr), tErrParam);
}

// Exclusive use is followed from both sides: the second open reports tErrBusy, and the harness
// shows the claim held by the first stream and given up when that stream is destroyed.
TEST_F(UsbTest, DeviceClaimedElsewhereIsBusy) {
    tStream* first = nullptr;
    ASSERT_EQ(tStream_CreateUSB(0x0000B001, &first), tErrNone);
    tStream* second = nullptr;
    EXPECT_EQ(tStream_CreateUSB(0x0000B001, &second), tErrBusy);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(stats("0000B001")["claimed"], "1");
    ASSERT_EQ(tStream_Destroy(&first), tErrNone);
    EXPECT_EQ(stats("0000B001")["claimed"], "0");
    // released: it can be had again
    ASSERT_EQ(tStream_CreateUSB(0x0000B001, &second), tErrNone);
    tStream_Destroy(&second);
}

// --- transfers ---

TEST_F(UsbTest, WritesSplitAt511AndReadsReturnEveryByteInOrder) {
    // The device sends back what it receives, so one write checks the splitting through the
    // harness and the byte order through the reads. A USB bulk transfer ends at a short packet,
    // and a 511-byte chunk is always short on a 512-byte endpoint. For 1100 bytes, two chunks of
    // 511 make 1022 and leave 78.
    tStream* s = nullptr;
    ASSERT_EQ(tStream_CreateUSB(0x0000B001, &s), tErrNone);
    struct Row {
        size_t length;
        const char* sizes;
        const char* why;
    } rows[] = {
        {1, "1", "single byte"},
        {511, "511", "just under a packet"},
        {512, "511,1", "a full 512-byte packet goes as 511 and 1"},
        {1100, "511,511,78", "every full-packet chunk goes as 511"},
    };
    for (const Row& r : rows) {
        // Clears the recorded transfer sizes, so out_sizes describes this row's write alone.
        ASSERT_EQ(harness("forget 0000B001"), "ok");
        // The filler takes 256 different values before repeating and starts at a different one in
        // each row, so swapped chunks or bytes left from an earlier row show up in the comparison.
        std::vector<uint8_t> data(r.length);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = uint8_t(i * 7 + r.length);
        ASSERT_EQ(tStream_Write(s, data.data(), data.size()), tErrNone) << r.why;
        EXPECT_EQ(stats("0000B001")["out_sizes"], r.sizes) << r.why;
        std::vector<uint8_t> back;
        ASSERT_EQ(readBytes(s, back, data.size()), tErrNone) << r.why;
        EXPECT_EQ(back, data) << r.why;
    }
    tStream_Destroy(&s);
}

TEST_F(UsbTest, StalledInEndpointIsClearedAndReadingGoesOn) {
    tStream* s = nullptr;
    ASSERT_EQ(tStream_CreateUSB(0x0000B001, &s), tErrNone);
    // The harness counts over the device's whole life and other tests use the same device, so only
    // the difference means anything.
    uint64_t clearedBefore = std::stoull(stats("0000B001")["clear_halt_in"]);
    ASSERT_EQ(harness("stall 0000B001 in"), "ok");
    uint8_t b = 0;
    // The stall isn't reported as an error: the read looks empty, and the halt has been cleared by
    // the time it returns. The caller just reads again, as readBytes does.
    EXPECT_EQ(tStream_Read(s, &b, 1), tErrNotReady);
    EXPECT_EQ(std::stoull(stats("0000B001")["clear_halt_in"]), clearedBefore + 1);
    const uint8_t data[] = {1, 2, 3};
    ASSERT_EQ(tStream_Write(s, data, sizeof data), tErrNone);
    std::vector<uint8_t> back;
    EXPECT_EQ(readBytes(s, back, 3), tErrNone);
    EXPECT_EQ(back, std::vector<uint8_t>(data, data + 3));
    tStream_Destroy(&s);
}

TEST_F(UsbTest, StalledOutEndpointIsClearedAndTheChunkSentAgain) {
    tStream* s = nullptr;
    ASSERT_EQ(tStream_CreateUSB(0x0000B001, &s), tErrNone);
    ASSERT_EQ(harness("forget 0000B001"), "ok");
    uint64_t clearedBefore = std::stoull(stats("0000B001")["clear_halt_out"]);
    ASSERT_EQ(harness("stall 0000B001 out"), "ok");
    const uint8_t data[] = {9, 8, 7, 6};
    // Unlike the stalled read, where the caller has to try again, the write recovers by itself:
    // one call clears the halt, repeats the chunk and returns tErrNone.
    EXPECT_EQ(tStream_Write(s, data, sizeof data), tErrNone);
    EXPECT_EQ(std::stoull(stats("0000B001")["clear_halt_out"]), clearedBefore + 1);
    std::vector<uint8_t> back;
    EXPECT_EQ(readBytes(s, back, 4), tErrNone);
    EXPECT_EQ(back, std::vector<uint8_t>(data, data + 4)); // sent once, not twice
    tStream_Destroy(&s);
}

// Failure is a lasting state of the open stream. Once the fifth error in a row has been seen,
// reads and writes return tErrIO although the harness has no injected errors left, and only
// destroying the stream and opening a new one ends it.
TEST_F(UsbTest, FiveConsecutiveIOErrorsFailTheDeviceUntilReopened) {
    tStream* s = nullptr;
    ASSERT_EQ(tStream_CreateUSB(0x0000B002, &s), tErrNone);
    ASSERT_EQ(harness("ioerror 0000B002 5"), "ok");
    // the first four pass as empty reads, the fifth fails the device
    for (int i = 0; i < 4; i++) {
        uint8_t b = 0;
        EXPECT_EQ(tStream_Read(s, &b, 1), tErrNotReady) << "error " << i + 1;
    }
    uint8_t b = 0;
    EXPECT_EQ(tStream_Read(s, &b, 1), tErrIO);
    const uint8_t data[] = {0x55};
    // The five injected errors are used up by now, so this result comes from the failed state and
    // not from a new transfer error.
    EXPECT_EQ(tStream_Write(s, data, 1), tErrIO);
    EXPECT_EQ(tStream_Read(s, &b, 1), tErrIO);
    tStream_Destroy(&s);

    // a reopened device starts with a clean count
    ASSERT_EQ(tStream_CreateUSB(0x0000B002, &s), tErrNone);
    ASSERT_EQ(tStream_Write(s, data, 1), tErrNone);
    std::vector<uint8_t> back;
    EXPECT_EQ(readBytes(s, back, 1), tErrNone);
    tStream_Destroy(&s);
}

// Three rounds of three errors make nine, well past the limit of five. If a successful read didn't
// reset the count, the second error of the second round would be the fifth and would return
// tErrIO.
TEST_F(UsbTest, ErrorsInterruptedBySuccessDoNotAccumulate) {
    tStream* s = nullptr;
    ASSERT_EQ(tStream_CreateUSB(0x0000B002, &s), tErrNone);
    const uint8_t data[] = {0x42};
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(harness("ioerror 0000B002 3"), "ok");
        uint8_t b = 0;
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(tStream_Read(s, &b, 1), tErrNotReady);
        // The device needs something to send back: the successful read of this byte is what breaks
        // the run of errors.
        ASSERT_EQ(tStream_Write(s, data, 1), tErrNone);
        std::vector<uint8_t> back;
        EXPECT_EQ(readBytes(s, back, 1), tErrNone) << "round " << round;
    }
    tStream_Destroy(&s);
}

TEST_F(UsbTest, SilentDeviceReadTimesOutAfterAboutASecond) {
    tStream* s = nullptr;
    ASSERT_EQ(tStream_CreateUSB(0x0000B001, &s), tErrNone);
    auto start = std::chrono::steady_clock::now();
    uint8_t b = 0;
    EXPECT_EQ(tStream_Read(s, &b, 1), tErrNotReady);
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound sits a little under a second to allow for timer differences, and the upper
    // one is generous so that a busy machine doesn't fail the test.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5000ms);
    tStream_Destroy(&s);
}

// --- kernel-driver node ---

TEST_F(UsbTest, KernelDriverNodeIsUsedWhenItExists) {
    // These two serials separate the routes: the first has a driver node, while the second is
    // reached through libusb in the tests above.
    EXPECT_TRUE(vcusb_is_kernel_driver_installed(0x0000ABCD));
    EXPECT_FALSE(vcusb_is_kernel_driver_installed(0x0000B001));
    // no USB device has this serial number: only the node can answer
    tStream* s = nullptr;
    ASSERT_EQ(tStream_CreateUSB(0x0000ABCD, &s), tErrNone);
    uint8_t b = 0;
    EXPECT_EQ(tStream_Read(s, &b, 1), tErrNotReady); // nothing waiting: no wait
    // A read on the node returns at once when nothing is there, unlike the one-second wait of the
    // libusb route, so waiting is left to tStream_WaitReadable.
    EXPECT_EQ(tStream_WaitReadable(s, 50), tErrNotReady);
    // Values that a terminal in its usual line mode would act on or change, such as 0x03 for
    // interrupt, 0x11 for flow control and 0x0D for carriage return. They come back unchanged only
    // if the node is set to raw mode.
    const uint8_t data[] = {0x00, 0x11, 0xFF, 0x0A, 0x0D, 0x03};
    ASSERT_EQ(tStream_Write(s, data, sizeof data), tErrNone);
    EXPECT_EQ(tStream_WaitReadable(s, 2000), tErrNone);
    std::vector<uint8_t> back;
    EXPECT_EQ(readBytes(s, back, sizeof data), tErrNone);
    EXPECT_EQ(back, std::vector<uint8_t>(data, data + sizeof data)); // raw, no line editing
    tStream_Destroy(&s);
}

// --- links ---

struct Echo {
    uint8_t address;
    std::vector<uint8_t> data;
};

// Wants the exact length as well as the content, unlike a prefix match. The sizes are compared
// first, so std::equal doesn't read beyond the packet's data.
bool isEchoOf(const tPacket* p, void* ref) {
    const auto* want = static_cast<const Echo*>(ref);
    return p->address == want->address && p->dataSize == want->data.size() &&
           std::equal(want->data.begin(), want->data.end(), p->data);
}

// Sends 0x17 followed by the payload and waits up to two seconds for a packet with identical bytes
// from the same address. The length is narrowed to one byte, so a payload may have at most 254
// bytes. Callers vary the payload so that a late reply to an earlier echo isn't taken for the
// current one.
bool echo(tLinkRef link, uint8_t address, std::vector<uint8_t> payload) {
    Echo e{address, {}};
    e.data.reserve(1 + payload.size());
    e.data.push_back(0x17);
    for (uint8_t b : payload)
        e.data.push_back(b);
    tPacket* req = tPacket_CreateWithData(address, uint8_t(e.data.size()), e.data.data());
    tErr err = tLink_PutPacket(link, req);
    // The request is released before the result of the send is looked at, so the early return
    // doesn't leak it.
    tPacket_Destroy(&req);
    if (err != tErrNone)
        return false;
    tPacket* reply = tLink_AwaitFirst(link, isEchoOf, &e, 2000);
    // Recorded first, because the packet is gone after the next line. On a timeout reply is null.
    bool ok = reply != nullptr;
    tPacket_Destroy(&reply);
    return ok;
}

// Asks the simulator, not the USB harness: these counters describe sessions and echoes behind the
// bridge, while stats describes the USB device itself.
std::map<std::string, std::string> simCounters(const std::string& serial) {
    return fields(control("VC_SIM_CONTROL", "counters " + serial));
}

TEST_F(UsbTest, LinksSynchroniseAndExchangeEchoes) {
    struct Row {
        uint32_t serial;
        const char* serialText;
        uint8_t address;
        const char* why;
    } rows[] = {
        {0x0000A001, "0000A001", 4, "libusb"},
        {0x0000A002, "0000A002", 6, "kernel-driver node"},
    };
    for (const Row& r : rows) {
        // Other tests connect to the same simulated device, so the session count is compared with
        // this starting value.
        uint64_t connections = std::stoull(simCounters(r.serialText)["connections"]);
        tLinkRef link = tLink_CreateUSB(r.serial);
        ASSERT_NE(link, 0u) << r.why;
        EXPECT_EQ(tLink_GetStatus(link), uint32_t(linkRunning)) << r.why;
        for (int i = 0; i < 20; i++)
            EXPECT_TRUE(echo(link, r.address, {uint8_t(i), 0xC3})) << r.why;
        EXPECT_GE(std::stoull(simCounters(r.serialText)["echoes"]), 20u) << r.why;

        // a second holder shares the link; the last destroy stops it
        tLinkRef again = tLink_CreateUSB(r.serial);
        EXPECT_EQ(again, link) << r.why;
        EXPECT_EQ(tLink_Destroy(&again), tErrNone);
        EXPECT_TRUE(echo(link, r.address, {0x01})) << r.why;
        // Keeps the handle's value apart from the variable given to tLink_Destroy, so the second
        // destroy really tries the old handle and must be refused with tErrParam.
        tLinkRef copy = link;
        EXPECT_EQ(tLink_Destroy(&link), tErrNone);
        EXPECT_EQ(tLink_Destroy(&copy), tErrParam);
        // Address 4 marks the libusb row. The other row goes through a driver node, so the claim
        // count of a USB device doesn't apply to it.
        if (r.address == 4) {
            // the bridge opened one simulator session for this link
            EXPECT_EQ(std::stoull(simCounters(r.serialText)["connections"]), connections + 1);
            EXPECT_EQ(stats(r.serialText)["claimed"], "0") << "released on destroy";
        }
    }
}

TEST_F(UsbTest, ModuleConnectsBySerialNumberAndLearnsItsAddress) {
    using Tornvale::Vellicore::Module;
    Module module(0, true, 0x21);
    ASSERT_EQ(module.setConfig(vctest::unsharedConfig()), tErrNone);
    ASSERT_EQ(module.connect(USB, 0x0000A001), tErrNone);
    // The address is the one the simulated device uses, the same 4 as in the link test above. The
    // connect call passes only the serial number.
    EXPECT_EQ(module.getModuleAddress(), 4);
    const uint8_t bytes[] = {1, 2, 3, 0x17, 0xFF};
    EXPECT_EQ(module.debug(bytes, sizeof bytes), tErrNone);
    EXPECT_EQ(module.disconnect(), tErrNone);
    // Shows that disconnect gave the USB interface back, so later tests can open this device.
    EXPECT_EQ(stats("0000A001")["claimed"], "0");
}

// The system entity over USB: values, a name in several packets, a set read back, and a
// streamed value answered from the cache.
TEST_F(UsbTest, SystemEntityQueriesAndAStreamOverUSB) {
    using namespace Tornvale::Vellicore;
    Module module(0, true, 0x21);
    ASSERT_EQ(module.setConfig(vctest::unsharedConfig()), tErrNone);
    ASSERT_EQ(module.connect(USB, 0x0000A001), tErrNone);
    SystemClass system;
    system.init(&module, 0);

    uint32_t serial = 0, version = 0, build = 0;
    uint8_t model = 0, led = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), tErrNone);
    EXPECT_EQ(serial, 0x0000A001u);
    EXPECT_EQ(system.getModel(&model), tErrNone);
    EXPECT_EQ(model, 0x21);
    EXPECT_EQ(system.getVersion(&version), tErrNone);
    EXPECT_EQ(version, tVersion_Pack(2, 15, 3));
    EXPECT_EQ(system.getBuild(&build), tErrNone);
    EXPECT_EQ(build, 1200u);
    char name[64] = {};
    uint32_t received = 0;
    // One byte less than the buffer is offered, so the zero-filled array stays terminated. The 33
    // characters are compared by the received length, not by the terminator.
    EXPECT_EQ(system.getName(name, sizeof name - 1, &received), tErrNone);
    EXPECT_EQ(std::string(name, received), "USB bench unit with a longer name");
    EXPECT_EQ(system.setLED(1), tErrNone);
    EXPECT_EQ(system.getLED(&led), tErrNone);
    EXPECT_EQ(led, 1);

    // Atomic because the callback may run on another thread while the loop below polls the count.
    std::atomic<int> samples{0};
    // Captures nothing so that it converts to a plain function pointer, and reaches the counter
    // through the reference argument instead.
    auto count = [](const tPacket*, void* reference) -> uint8_t {
        ++*static_cast<std::atomic<int>*>(reference);
        return 0;
    };
    ASSERT_EQ(system.registerOptionCallback(27, true, count, &samples), tErrNone);
    // Waits at most 400 times 5 ms, about two seconds, and stops early once two samples have
    // arrived.
    for (int i = 0; i < 400 && samples.load() < 2; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(samples.load(), 2);
    uint32_t value = 0;
    tErr cached = system.getUEI32(27, &value);
    // Either result is accepted because the cached value may have aged between the last sample and
    // this call. The value itself is checked in both cases.
    EXPECT_TRUE(cached == tErrNone || cached == tErrStreamStale) << cached;
    EXPECT_GE(value, 1u);
    // The registration holds the address of samples, which is destroyed before system and module.
    // It has to be removed before the function ends, which is why the checks since registering are
    // EXPECT and don't return early.
    EXPECT_EQ(system.registerOptionCallback(27, false, nullptr, nullptr), tErrNone);
    EXPECT_EQ(module.disconnect(), tErrNone);
}

TEST_F(UsbTest, LinkToMissingDeviceLeavesNothingBehind) {
    EXPECT_EQ(tLink_CreateUSB(0x7654FEDC), 0u);
    EXPECT_EQ(tLink_CreateUSB(0x0000B006), 0u); // no link interface
}

TEST_F(UsbTest, LinkResetReopensTheDevice) {
    tLinkRef link = tLink_CreateUSB(0x0000A001);
    ASSERT_NE(link, 0u);
    // claims counts how often the interface was taken, unlike claimed, which gives the present
    // state. One more claim after the reset shows that the device was closed and opened again and
    // not merely flushed.
    uint64_t claims = std::stoull(stats("0000A001")["claims"]);
    ASSERT_EQ(tLink_Reset(link), tErrNone);
    EXPECT_EQ(std::stoull(stats("0000A001")["claims"]), claims + 1);
    bool answered = false;
    // The first echo after a reset may go unanswered, so there are up to ten tries with a
    // synchronisation after each miss. A miss costs up to two seconds, so a link that stays dead
    // takes at least 20 seconds to fail here.
    for (int i = 0; i < 10 && !answered; i++) {
        answered = echo(link, 4, {0x77});
        if (!answered)
            tLink_Sync(link);
    }
    EXPECT_TRUE(answered);
    tLink_Destroy(&link);
}

} // namespace
