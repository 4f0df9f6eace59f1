// Client of the i.MX RT1050 ROM bootloader's Serial Download Protocol: places a loader in
// RAM and starts it, and reads the two fuse words that identify the chip. The transport
// (USB HID or a serial line) sits behind SDPLoader_Interface.
#pragma once

#include <cstdint>
#include <vector>

namespace IMX1050 {
const uint32_t DEFAULT_IMX_LOADER_IVT_ADDRESS = 0x20000400;
}

// A way to reach the bootloader. Packets are built with the HID report identifier first;
// a transport that has no reports drops it.
class SDPLoader_Interface {
  public:
    virtual ~SDPLoader_Interface() {}
    // Opens the transport. True when it is ready for packets.
    virtual bool init() = 0;
    // Sends one packet. Returns the bytes written (without a dropped report identifier),
    // or a negative number on failure.
    virtual int64_t writeData(const std::vector<uint8_t>& data) const = 0;
    // Appends whatever reply is waiting within timeoutMs. Returns the bytes appended.
    virtual int64_t readData(std::vector<uint8_t>& data, uint32_t timeoutMs) = 0;
    // ORs the status or data word of a collected reply, shifted by index bytes (at most 15),
    // into word. False when the reply does not have the transport's shape.
    virtual bool getDataFromBuffer(const std::vector<uint8_t>& data, uint32_t index,
                                   uint32_t& word) = 0;
};

class SDPLoader {
  public:
    SDPLoader() {}
    ~SDPLoader(); // deletes the transport
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;

    // Takes ownership of transport. False (and the argument is not taken) when it is null
    // or a transport is already set.
    bool setLoader(SDPLoader_Interface* transport);
    // 0 when the transport opened, 1 when none is set, 6 (tErrIO) when it failed to open.
    int init();
    // Writes payload to RAM at address: liveness probe, WRITE_FILE, 1024-byte data packets,
    // completion status. 0 on success; 2 no answer to the probe (about 0.5 s); 3 reply
    // bytes during the transfer (the rest is not sent); 4 no or wrong completion status.
    int writeLoader(std::vector<uint8_t> payload, uint32_t address);
    // Tells the bootloader to jump to address; reads for 100 ms and ignores the reply.
    void startLoader(uint32_t address);
    // ORs fuse 0x401F4410 into bits 0-31 and fuse 0x401F4420 into bits 32-63 of fingerprint.
    // 0; 2 no answer to the probe; 7 a register read without a word.
    int getFingerprint(uint64_t& fingerprint);

    // Packet builders (17 bytes: report identifier 1 and the 16-byte command).
    static std::vector<uint8_t> _createStatusPacket();
    static std::vector<uint8_t> _createWriteFilePacket(uint32_t address, uint32_t count);
    static std::vector<uint8_t> _createJumpPacket(uint32_t address);
    static std::vector<uint8_t> _create4ByteReadRegisterPacket(uint32_t address);
    // Data packets for a payload: report identifier 2 and up to 1024 bytes each.
    static std::vector<std::vector<uint8_t>>
    _createDataPackets(const std::vector<uint8_t>& payload);

  private:
    static std::vector<uint8_t> _fillCommand(std::vector<uint8_t> leading);
    bool _isConnectionAlive();
    // Sends one command, after reading and dropping whatever is waiting: a reply that came
    // too late for an earlier command (or line noise) is not the answer to this one, and two
    // garbled replies in a row must not add up to one that looks whole. Returns what the
    // transport's write returned.
    int64_t _sendCommand(const std::vector<uint8_t>& packet);
    bool _readWord(uint32_t timeoutMs, uint32_t& word);
    static void _logBytes(const std::vector<uint8_t>& bytes);

    SDPLoader_Interface* transport = nullptr;
};
