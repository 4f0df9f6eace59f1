#include "BirdFile.h"

#include "Log.h"
#include "tError.h"
#include "unix_file.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {
constexpr uint32_t HEADER_SIZE = 6;
constexpr uint32_t BLOCK_HEADER_SIZE = 5;
} // namespace

uint32_t GetInt(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint16_t GetShort(const uint8_t* p) {
    return uint16_t((p[0] << 8) | p[1]);
}

BirdFile::BirdFile(const char* path) {
    filePath = path ? path : "";
    if (!Load())
        throw std::runtime_error("Failed to load bird data");
}

BirdFile::BirdFile(BirdFile&& other) noexcept
    : filePath(std::move(other.filePath)), signature(other.signature),
      formatVersion(other.formatVersion), fileChecksum(other.fileChecksum),
      blockCount(other.blockCount), blocks(std::move(other.blocks)),
      hasSerialNumberBlock(other.hasSerialNumberBlock),
      serialNumberOffset(other.serialNumberOffset), descriptorOffset(other.descriptorOffset),
      payload(std::move(other.payload)), payloadSize(other.payloadSize) {
    other.reset();
}

BirdFile& BirdFile::operator=(BirdFile&& other) noexcept {
    if (this != &other) {
        filePath = std::move(other.filePath);
        signature = other.signature;
        formatVersion = other.formatVersion;
        fileChecksum = other.fileChecksum;
        blockCount = other.blockCount;
        blocks = std::move(other.blocks);
        hasSerialNumberBlock = other.hasSerialNumberBlock;
        serialNumberOffset = other.serialNumberOffset;
        descriptorOffset = other.descriptorOffset;
        payload = std::move(other.payload);
        payloadSize = other.payloadSize;
        other.reset();
    }
    return *this;
}

void BirdFile::reset() noexcept {
    filePath.clear();
    signature = formatVersion = fileChecksum = blockCount = 0;
    blocks.clear();
    hasSerialNumberBlock = false;
    serialNumberOffset = descriptorOffset = 0;
    payload.reset();
    payloadSize = 0;
}

bool BirdFile::Load() {
    const char* path = filePath.c_str();
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path);
    hasSerialNumberBlock = false;
    serialNumberOffset = descriptorOffset = 0;

    // open
    if (!tFile_Exists(path)) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path);
        return false;
    }
    tFile* file = tFile_Open(path, TFILE_MODE_READ);
    if (!file) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path);
        return false;
    }

    // read the whole file in one go
    uint64_t size = 0;
    tErr err = tFile_GetSize(file, &size);
    if (err != tErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", int(err),
                 path);
        tFile_Close(&file);
        return false;
    }
    std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[size ? size : 1]);
    if (!raw) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", int(tErrMemory), path);
        tFile_Close(&file);
        return false;
    }
    size_t got = 0;
    if (size > 0) {
        err = tFile_Read(file, raw.get(), size_t(size), &got);
        if (err != tErrNone) {
            Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", int(err), path);
            tFile_Close(&file);
            return false;
        }
    }
    tFile_Close(&file);
    if (got < size) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n",
                 path, got, size_t(size));
        return false;
    }

    // header: recorded, not judged (VerifyFile judges)
    if (size > HEADER_SIZE) {
        signature = GetInt(raw.get());
        formatVersion = GetShort(raw.get() + 4);
    }

    // payload
    const uint64_t compressed = size > HEADER_SIZE ? size - HEADER_SIZE : 0;
    if (!DecompressData(raw.get() + (size > HEADER_SIZE ? HEADER_SIZE : 0), compressed))
        return false;
    ScanBlocks(payload.get(), payloadSize);
    if (!FindBlocks(BLOCK_SERIAL_OFFSETS).empty()) {
        hasSerialNumberBlock = true;
        FindSerialNumberOffsets();
    }
    return true;
}

bool BirdFile::DecompressData(const uint8_t* data, uint64_t count) {
    // The capacity is 8x the compressed length in 32-bit arithmetic: an image that inflates
    // further is refused by zlib with Z_BUF_ERROR rather than grown into.
    const uint32_t capacity = uint32_t(count) * 8u;
    blocks.clear();
    blockCount = 0;
    payloadSize = 0;
    payload.reset(new (std::nothrow) uint8_t[capacity ? capacity : 1]);
    if (!payload) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_MEM_ERROR);
        return false;
    }
    uLongf outLen = capacity;
    static const Bytef empty = 0;
    const int r = uncompress(payload.get(), &outLen, count ? data : &empty, uLong(count));
    if (r != Z_OK) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", r);
        payloadSize = 0;
        return false;
    }
    payloadSize = uint32_t(outLen);
    return true;
}

bool BirdFile::ScanBlocks(uint8_t* data, uint32_t count) {
    blockCount = 0;
    blocks.clear();
    fileChecksum = 0;
    if (!data || count < 4) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 int(count));
        return false;
    }
    const uint32_t declared = GetInt(data);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", int(declared));
    Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

    // blocks: each must fit in what is left; a block running past the end stops the scan
    int64_t remaining = int64_t(count) - 4;
    uint8_t* p = data + 4;
    bool overrun = false;
    while (remaining > 4) {
        const uint8_t tf = p[0];
        const uint32_t length = GetInt(p + 1);
        if (uint64_t(length) + BLOCK_HEADER_SIZE > uint64_t(remaining)) {
            Log::log(DEBUG_BirdFile,
                     "BIRDFILE: Block %u runs past the end of the payload (%u data bytes, %d "
                     "left)\n",
                     blockCount, length, int(remaining - BLOCK_HEADER_SIZE));
            overrun = true;
            break;
        }
        BirdBlock b;
        b.type = tf & BIRD_FILE_TYPE_MASK;
        b.flags = uint8_t((tf & BIRD_FILE_FLAG_MASK) >> 5);
        b.length = length;
        b.content = p + BLOCK_HEADER_SIZE;
        if ((b.type == BLOCK_LOADER || b.type == BLOCK_FIRMWARE) && length >= 4)
            b.address = GetInt(b.content);
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", b.type, b.flags, int(length));
        if (b.type == BLOCK_DESCRIPTOR && length >= DESCRIPTOR_SIZE) {
            for (int f = 0; f < 4; ++f)
                Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n",
                         reinterpret_cast<const char*>(b.content + 16 * f));
        }
        remaining -= int64_t(BLOCK_HEADER_SIZE) + length;
        p += BLOCK_HEADER_SIZE + length;
        ++blockCount;
        blocks.push_back(b);
    }

    // trailing checksum word
    if (!overrun && remaining >= 4) {
        fileChecksum = GetInt(p);
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", fileChecksum);
    }
    if (!overrun)
        remaining -= 4;

    if (remaining != 0) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 int(remaining));
        return false;
    }
    if (blockCount != declared) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                 int(blockCount), int(declared));
        return false;
    }
    return true;
}

std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const {
    std::vector<BirdBlock> found;
    for (const BirdBlock& b : blocks)
        if (b.type == type)
            found.push_back(b);
    return found;
}

bool BirdFile::FindSerialNumberOffsets() {
    if (blockCount == 0)
        return false;
    for (const BirdBlock& b : blocks) {
        if (b.type != BLOCK_SERIAL_OFFSETS)
            continue;
        if (b.length < 8)
            return false;
        serialNumberOffset = GetInt(b.content);
        descriptorOffset = GetInt(b.content + 4);
        Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
                 int(serialNumberOffset), int(descriptorOffset));
        return true;
    }
    return false;
}

namespace {
// Data offset of the field [at, at + size) inside a firmware block's image, or -1 when the
// field does not lie wholly inside it. The image covers device addresses
// [address, address + L - 4) and device address a sits at data offset a - address + 4.
int64_t _field_offset(const BirdBlock& b, uint32_t at, uint32_t size) {
    if (b.length < 4)
        return -1;
    const uint64_t start = b.address;
    const uint64_t end = start + (b.length - 4);
    if (start <= at && uint64_t(at) + size <= end)
        return int64_t(at - start) + 4;
    return -1;
}
} // namespace

bool BirdFile::ReplaceSerialNumber(uint32_t serialNumber) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08X", serialNumber);
    bool result = false;
    for (const BirdBlock& b : blocks) {
        if (b.type != BLOCK_FIRMWARE)
            continue;
        if (serialNumberOffset != 0) {
            result = true;
            const int64_t at = _field_offset(b, serialNumberOffset, 4);
            if (at >= 0) {
                uint8_t* q = b.content + at;
                const uint32_t old =
                    q[0] | (uint32_t(q[1]) << 8) | (uint32_t(q[2]) << 16) | (uint32_t(q[3]) << 24);
                Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n",
                         old, serialNumber);
                for (int i = 0; i < 4; ++i)
                    q[i] = uint8_t(serialNumber >> (8 * i));
            }
        }
        if (descriptorOffset != 0) {
            const int64_t at = _field_offset(b, descriptorOffset, 16);
            if (at >= 0) {
                uint8_t* q = b.content + at;
                for (int i = 0; i < 8; ++i)
                    q[2 * i] = uint8_t(digits[i]);
                result = true;
            }
        }
    }
    return result;
}

bool BirdFile::DecodeFirmwareBlocks(const uint32_t* deviceSerial) {
    uint8_t mask[16];
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i)
            mask[4 * w + i] = uint8_t(deviceSerial[w] >> (24 - 8 * i));
    for (const BirdBlock& b : blocks) {
        if (b.type != BLOCK_FIRMWARE || b.length <= 4)
            continue;
        uint8_t chain = 0;
        unsigned m = 0;
        for (uint32_t i = 4; i < b.length; ++i) {
            const uint8_t decoded = b.content[i] ^ mask[m] ^ chain;
            b.content[i] = decoded;
            chain = decoded;
            m = (m + 1) & 15;
        }
    }
    return true;
}

const uint8_t* BirdFile::descriptor() const {
    for (const BirdBlock& b : blocks)
        if (b.type == BLOCK_DESCRIPTOR)
            return b.length >= DESCRIPTOR_SIZE ? b.content : nullptr;
    return nullptr;
}

bool BirdFile::ValidateModel(const char* name) const {
    const uint8_t* d = descriptor();
    if (!d || !name)
        return false;
    char stored[17];
    std::memcpy(stored, d + 48, 16);
    stored[16] = '\0';
    for (int i = 15; i >= 0 && stored[i] == ' '; --i)
        stored[i] = '\0';
    const size_t n = std::strlen(name);
    if (n > 16 || std::strncmp(stored, name, n) != 0)
        return false;
    Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", stored, name);
    return true;
}

bool BirdFile::ValidateSerialNumber(uint32_t serialNumber) const {
    return GetSerialNumber() == serialNumber;
}

uint32_t BirdFile::GetSerialNumber() const {
    const uint8_t* d = descriptor();
    if (!d)
        return 0;
    char text[9];
    std::memcpy(text, d + 32, 8);
    text[8] = '\0';
    return uint32_t(std::strtoul(text, nullptr, 16));
}

uint32_t BirdFile::GetBuild() const {
    const uint8_t* d = descriptor();
    if (!d)
        return 0;
    char text[16];
    std::memcpy(text, d, 15);
    text[15] = '\0';
    return uint32_t(std::strtoul(text, nullptr, 10));
}

std::string BirdFile::GetVersion() const {
    const uint8_t* d = descriptor();
    if (!d)
        return std::string();
    char text[16];
    std::memcpy(text, d + 16, 15);
    text[15] = '\0';
    for (char& c : text)
        if (c == ' ')
            c = '\0';
    return std::string(text);
}

bool BirdFile::VerifyFile(const char* path) {
    tFile* f = tFile_Open(path, TFILE_MODE_READ);
    if (!f) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n",
                 path ? path : "");
        return false;
    }
    uint8_t header[HEADER_SIZE];
    size_t got = 0;
    if (tFile_Read(f, header, sizeof header, &got) != tErrNone)
        got = 0;
    tFile_Close(&f);
    return got == HEADER_SIZE && GetInt(header) == BIRD_FILE_SIGNATURE && header[4] != 0 &&
           header[5] != 0;
}
