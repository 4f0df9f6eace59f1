// Client of the i.MX ROM bootloader's Serial Download Protocol: commands, the loader's
// transfer and the fuse fingerprint.
#include "SDPLoader.h"

#include <string>

#include "Log.h"

namespace {

// Builds fixed-size command packets, sends them through the transport and judges what comes back
// as a single word. Loader transfer and fuse reading both start with a liveness probe, which also
// catches a transport that was never set; the jump goes out unprobed. Commands pass through one
// sender that first drains waiting input, while file data goes straight to the transport so that
// an early reply stays visible. The transport must be set and opened before anything is sent.
const uint16_t READ_REGISTER = 0x0101, WRITE_FILE = 0x0404, ERROR_STATUS = 0x0505,
               JUMP_ADDRESS = 0x0B0B;
const uint32_t kWriteComplete = 0x88888888;
const uint32_t kFuseLow = 0x401F4410, kFuseHigh = 0x401F4420;
const size_t kPacketSize = 17, kDataPayload = 1024;
const int kProbeAttempts = 5;
const uint32_t kReplyWaitMs = 100;

void putBe16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}
void putBe32(std::vector<uint8_t>& v, uint32_t x) {
    // The counter has to be signed, because the loop ends when s drops to -8. 0x20000400 goes out
    // as 20 00 04 00.
    for (int s = 24; s >= 0; s -= 8)
        v.push_back(static_cast<uint8_t>(x >> s));
}

// report id, command type, address
std::vector<uint8_t> commandHead(uint16_t type, uint32_t address) {
    std::vector<uint8_t> v{1};
    putBe16(v, type);
    putBe32(v, address);
    return v;
}

} // namespace

SDPLoader::~SDPLoader() {
    delete transport;
}

bool SDPLoader::setLoader(SDPLoader_Interface* t) {
    // A second transport is refused rather than swapped in, so the caller still owns the one it
    // passed. The destructor deletes only the accepted one.
    if (t == nullptr || transport != nullptr)
        return false;
    transport = t;
    return true;
}

int SDPLoader::init() {
    if (transport == nullptr)
        return 1;
    return transport->init() ? 0 : 6;
}

void SDPLoader::_logBytes(const std::vector<uint8_t>& bytes) {
    // Leaves before any formatting when the channel is off, since this runs for every command.
    if ((Log::package_bitmask & DEBUG_iMXSerial) == 0)
        return;
    std::string line;
    char b[8];
    for (uint8_t x : bytes) {
        std::snprintf(b, sizeof b, "%X ", x);
        line += b;
    }
    Log::log(DEBUG_iMXSerial, "%s\n", line.c_str());
}

std::vector<uint8_t> SDPLoader::_fillCommand(std::vector<uint8_t> leading) {
    // Zero-fills the unused tail: a bare head has 7 bytes and gets 10 zeros, a head with format
    // and count has 12 and gets 5.
    leading.resize(kPacketSize, 0);
    return leading;
}

std::vector<uint8_t> SDPLoader::_createStatusPacket() {
    return _fillCommand(commandHead(ERROR_STATUS, 0));
}

std::vector<uint8_t> SDPLoader::_createWriteFilePacket(uint32_t address, uint32_t count) {
    std::vector<uint8_t> v = commandHead(WRITE_FILE, address);
    v.push_back(0x20);
    putBe32(v, count);
    return _fillCommand(v);
}

std::vector<uint8_t> SDPLoader::_createJumpPacket(uint32_t address) {
    return _fillCommand(commandHead(JUMP_ADDRESS, address));
}

std::vector<uint8_t> SDPLoader::_create4ByteReadRegisterPacket(uint32_t address) {
    std::vector<uint8_t> v = commandHead(READ_REGISTER, address);
    v.push_back(0x20);
    putBe32(v, 4);
    return _fillCommand(v);
}

std::vector<std::vector<uint8_t>>
SDPLoader::_createDataPackets(const std::vector<uint8_t>& payload) {
    std::vector<std::vector<uint8_t>> out;
    // A payload of 2500 bytes gives chunks of 1024, 1024 and 452, hence packets of 1025, 1025 and
    // 453 bytes. An empty payload gives no packets.
    for (size_t at = 0; at < payload.size(); at += kDataPayload) {
        size_t n = payload.size() - at < kDataPayload ? payload.size() - at : kDataPayload;
        std::vector<uint8_t> p{2};
        p.insert(p.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                 payload.begin() + static_cast<std::ptrdiff_t>(at + n));
        out.push_back(std::move(p));
    }
    return out;
}

bool SDPLoader::_readWord(uint32_t timeoutMs, uint32_t& word) {
    std::vector<uint8_t> reply;
    int64_t n = transport->readData(reply, timeoutMs);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(n));
    _logBytes(reply);
    // The transport ORs its bits into word, so it must start at zero. Success depends on the
    // reply's shape, not on the byte count read.
    word = 0;
    return transport->getDataFromBuffer(reply, 0, word);
}

int64_t SDPLoader::_sendCommand(const std::vector<uint8_t>& packet) {
    std::vector<uint8_t> stale;
    if (transport->readData(stale, 0) > 0) {
        Log::log(DEBUG_iMXSerial, "Discarded %zu stale bytes\n", stale.size());
        _logBytes(stale);
    }
    _logBytes(packet);
    return transport->writeData(packet);
}

bool SDPLoader::_isConnectionAlive() {
    if (transport == nullptr)
        return false;
    // Each round sends a fresh status request and waits 100 ms, so silence costs about half a
    // second. Any well-formed reply counts as alive; the value of its word is not looked at.
    for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
        int64_t written = _sendCommand(_createStatusPacket());
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n",
                 static_cast<size_t>(written < 0 ? 0 : written));
        uint32_t word = 0;
        if (_readWord(kReplyWaitMs, word))
            return true;
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

int SDPLoader::writeLoader(std::vector<uint8_t> payload, uint32_t address) {
    if (!_isConnectionAlive())
        return 2;

    // announce the file
    int64_t announced =
        _sendCommand(_createWriteFilePacket(address, static_cast<uint32_t>(payload.size())));
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(announced));

    // data packets; any reply before the end means the bootloader gave up on the file
    int total = 0, loop = 0;
    size_t tell = 0;
    for (const std::vector<uint8_t>& packet : _createDataPackets(payload)) {
        std::vector<uint8_t> early;
        // Polls with no wait, so a healthy transfer is not slowed. _sendCommand would not do for
        // data packets, because it would discard the very reply this check looks for.
        if (transport->readData(early, 0) > 0) {
            _logBytes(early);
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return 3;
        }
        int64_t written = transport->writeData(packet);
        if (written > 0)
            total += static_cast<int>(written);
        // Counts payload bytes without the identifier, whereas total adds up what the transport
        // reports as written.
        tell += packet.size() - 1;
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
                 static_cast<ssize_t>(written), total, loop, static_cast<long>(tell),
                 static_cast<ssize_t>(packet.size()));
        ++loop;
    }

    // completion
    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
    std::vector<uint8_t> reply;
    transport->readData(reply, kReplyWaitMs);
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    _logBytes(reply);
    uint32_t status = 0;
    // Both conditions are needed: a reply of the wrong shape leaves status at 0, and a well-shaped
    // one may carry another code.
    if (transport->getDataFromBuffer(reply, 0, status) && status == kWriteComplete) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return 0;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return 4;
}

void SDPLoader::startLoader(uint32_t address) {
    // Nothing probes the connection here, so the null check has to be made before _sendCommand
    // uses the transport.
    if (transport == nullptr)
        return;
    int64_t written = _sendCommand(_createJumpPacket(address));
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(written));
    std::vector<uint8_t> ignored;
    transport->readData(ignored, kReplyWaitMs);
    _logBytes(ignored);
}

int SDPLoader::getFingerprint(uint64_t& fingerprint) {
    if (!_isConnectionAlive())
        return 2;
    const uint32_t registers[2] = {kFuseLow, kFuseHigh};
    for (int k = 0; k < 2; ++k) {
        _sendCommand(_create4ByteReadRegisterPacket(registers[k]));
        uint32_t word = 0;
        if (!_readWord(kReplyWaitMs, word))
            return 7;
        // The word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
        // Bits are ORed in, so the caller must pass fingerprint as 0. If the second read fails,
        // the low half is already filled in.
        fingerprint |= static_cast<uint64_t>(word) << (32 * k);
    }
    return 0;
}
