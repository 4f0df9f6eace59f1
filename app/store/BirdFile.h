// BIRD firmware images: the on-disk format, loading into memory, the typed block list, the
// descriptor accessors, and the in-memory edits made right before a transfer.
//
// File layout (integers big-endian): "bird", a 16-bit format version, then one zlib stream.
// The inflated payload holds a 32-bit block count, the blocks (one type/flags byte, a 32-bit
// length L, L data bytes) and a trailing 32-bit checksum word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

constexpr uint32_t BIRD_FILE_SIGNATURE = 0x62697264; // "bird"
constexpr uint16_t BIRD_FILE_VERSION = 0x0101;
constexpr uint8_t BIRD_FILE_TYPE_MASK = 0x1F;
constexpr uint8_t BIRD_FILE_FLAG_MASK = 0xE0;
// Largest payload an image may inflate to; a stream that goes beyond it is refused (a
// decompression bomb, not firmware).
constexpr uint32_t BIRD_PAYLOAD_MAX = 64u << 20;

// What a BirdFile constructor throws when the image cannot be loaded: what() is the fixed
// "Failed to load bird data"; path is the image's file and reason says why, in words for the
// user.
class BirdLoadError : public std::runtime_error {
  public:
    BirdLoadError(const std::string& text, std::string file, std::string why)
        : std::runtime_error(text), path(std::move(file)), reason(std::move(why)) {}
    std::string path;
    std::string reason;
};

// Big-endian 32-bit value at p (p must have 4 readable bytes).
uint32_t GetInt(const uint8_t* p);
// Big-endian 16-bit value at p (p must have 2 readable bytes).
uint16_t GetShort(const uint8_t* p);

// One parsed block. It does not own its data: content points into the payload of the
// BirdFile it came from and stays valid as long as that payload lives (also across moves).
struct BirdBlock {
    uint8_t type = 0;           // 0..31
    uint8_t flags = 0;          // 0..7, passed unchanged to the device with the block
    uint32_t length = 0;        // L, bytes of data
    uint32_t address = 0;       // loader and firmware blocks with L >= 4: first data word
    uint8_t* content = nullptr; // first data byte inside the owning payload
};

class BirdFile {
  public:
    enum BLOCK_TYPE : uint8_t {
        BLOCK_LOADER = 0,
        BLOCK_FIRMWARE = 1,
        BLOCK_SERIAL_OFFSETS = 2,
        BLOCK_DESCRIPTOR = 4,
        BLOCK_START_ADDRESS = 5,
    };
    static constexpr uint32_t DESCRIPTOR_SIZE = 64;

    // An empty image: no blocks, all numbers 0, empty path. blockCount == 0 means "nothing".
    BirdFile() = default;
    // Loads the image at path. Throws BirdLoadError("Failed to load bird data", loadProblem)
    // when Load fails (missing, unreadable, not inflatable, or inflating past the ceiling).
    explicit BirdFile(const char* path);
    ~BirdFile() = default;
    // The moved-to image takes the payload buffer, so block content pointers stay valid; the
    // moved-from image is left empty.
    BirdFile(BirdFile&& other) noexcept;
    BirdFile& operator=(BirdFile&& other) noexcept;
    BirdFile(const BirdFile&) = delete;
    BirdFile& operator=(const BirdFile&) = delete;

    // Reads the whole file at filePath, inflates it and scans its blocks. Returns false when the
    // file is missing or unreadable or the payload does not inflate; a block scan mismatch is
    // logged but does not fail the load. Any header is accepted (see VerifyFile).
    bool Load();
    // The same from a whole file's bytes already in memory (filePath is left as it is), so a
    // caller that checked those bytes loads exactly them.
    bool LoadBytes(const uint8_t* data, uint64_t size);
    // Inflates count compressed bytes into a new buffer that starts at 8 * count bytes and
    // grows as needed up to BIRD_PAYLOAD_MAX, replacing any previous payload. False (and
    // payloadSize 0, loadProblem set) on any zlib error or a payload beyond the ceiling.
    bool DecompressData(const uint8_t* data, uint64_t count);
    // Parses count payload bytes into blocks/blockCount/fileChecksum. Never reads outside
    // [data, data + count). False when the bytes after the blocks are not exactly the checksum
    // word or the declared block count differs from the blocks found; scanProblem then says
    // which, in words for the user.
    bool ScanBlocks(uint8_t* data, uint32_t count);
    // Copies of all blocks of the type, in file order (content shares the payload).
    std::vector<BirdBlock> FindBlocks(BLOCK_TYPE type) const;
    // Reads the two addresses of the first serial-offsets block (needs >= 8 data bytes).
    bool FindSerialNumberOffsets();
    // Writes the serial number into the firmware blocks in memory (little-endian word at
    // serialNumberOffset, eight hex digits at every second byte from descriptorOffset), only
    // where the whole field lies inside a block's image. False when both addresses are 0 or
    // nothing could be attempted.
    bool ReplaceSerialNumber(uint32_t serialNumber);
    // Decodes every firmware block image in place against the chip's four-word serial number
    // (XOR with the 16 mask bytes and the previous decoded byte). Always true.
    bool DecodeFirmwareBlocks(const uint32_t* deviceSerial);
    // True when the descriptor's model field (trailing spaces dropped) begins with name.
    bool ValidateModel(const char* name) const;
    bool ValidateSerialNumber(uint32_t serialNumber) const;
    // Descriptor fields; 0, 0 and "" without a (complete, 64-byte) descriptor.
    uint32_t GetSerialNumber() const;
    uint32_t GetBuild() const;
    std::string GetVersion() const;
    // The descriptor's model field without its trailing blanks (up to a zero byte); "" when
    // the image has no descriptor.
    std::string GetModel() const;
    // Cheap header check without loading: exactly 6 readable bytes "bird" + two non-zero bytes.
    static bool VerifyFile(const char* path);
    // Largest file an image can be: the header and a zlib stream of a payload at the ceiling
    // stored without compression. Load refuses a larger file before reading it.
    static uint64_t MaxFileSize();
    // What a caller checks before it reads an image whole: the file is there and regular, no
    // larger than MaxFileSize, and its header passes VerifyFile. Reads the header only.
    // Returns "" when it holds, else the reason in words for the user ("no such file",
    // "is a directory", "not a BIRD image (...)").
    static std::string CheckFile(const char* path);

    std::string filePath;
    uint32_t signature = 0;
    uint32_t formatVersion = 0;
    uint32_t fileChecksum = 0;
    uint32_t blockCount = 0;
    std::vector<BirdBlock> blocks;
    bool hasSerialNumberBlock = false;
    uint32_t serialNumberOffset = 0;
    uint32_t descriptorOffset = 0;
    // malloc'd, so that growing it while inflating can be a realloc (no copy where the
    // allocator can remap the pages)
    struct PayloadFree {
        void operator()(uint8_t* p) const noexcept;
    };
    std::unique_ptr<uint8_t[], PayloadFree> payload;
    uint32_t payloadSize = 0;
    // Why the last block scan did not match the payload ("" when it did). Load keeps such an
    // image (listings show it); whoever sends an image to a device must refuse it.
    std::string scanProblem;
    // Why the last Load failed ("" after a successful one).
    std::string loadProblem;

  private:
    // The first descriptor block's 64 bytes, or null when there is none (or it is short).
    const uint8_t* descriptor() const;
    void reset() noexcept;
};
