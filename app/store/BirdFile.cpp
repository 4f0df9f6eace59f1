// BIRD images: loading, the block list, the descriptor and in-memory edits.
#include "BirdFile.h"

#include "Log.h"
#include "tError.h"
#include "tOwned.h"
#include "unix_file.h"

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {
// Turns a BIRD image into one inflated payload buffer plus a list of blocks that point into it,
// then reads and edits that buffer in place. Loading runs from Load through LoadBytes to
// DecompressData and ScanBlocks, and on to FindSerialNumberOffsets when a serial-offsets block
// exists. The descriptor getters and both edits walk the block list, so they find nothing until a
// load has filled it. Replacing or freeing the payload invalidates the content pointer of each
// block taken from it. VerifyFile and CheckFile are static and look at the file alone, before any
// load.
constexpr uint32_t HEADER_SIZE = 6;
constexpr uint32_t BLOCK_HEADER_SIZE = 5;

// Shared by Load and CheckFile, so both refuse an oversized file in the same words.
std::string _too_large(uint64_t size) {
    return "not a BIRD image (" + std::to_string(size) +
           " bytes, more than an image whose payload fits in 64 MiB can be)";
}
} // namespace

// The payload comes from malloc and may have been moved by realloc, so it must go back through
// free; delete[] on it would be undefined behaviour.
void BirdFile::PayloadFree::operator()(uint8_t* p) const noexcept {
    std::free(p);
}

// The casts come before the shifts because a uint8_t promotes to signed int, and a top byte of
// 0x80 or more shifted by 24 would not fit there. Bytes 62 69 72 64 give 0x62697264.
uint32_t GetInt(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint16_t GetShort(const uint8_t* p) {
    return uint16_t((p[0] << 8) | p[1]);
}

// A null path is stored as an empty string, because building a std::string from null is undefined.
// When Load fails, the reason it left in loadProblem travels in the exception, as the object
// itself never comes into being.
BirdFile::BirdFile(const char* path) {
    filePath = path ? path : "";
    if (!Load())
        throw BirdLoadError("Failed to load bird data", filePath, loadProblem);
}

// Moving the unique_ptr hands over the buffer without relocating it, which is why the moved blocks
// still point at the right bytes. A new data member has to be added here, in the move assignment
// and in reset, or it is lost or left stale by a move.
BirdFile::BirdFile(BirdFile&& other) noexcept
    : filePath(std::move(other.filePath)), signature(other.signature),
      formatVersion(other.formatVersion), fileChecksum(other.fileChecksum),
      blockCount(other.blockCount), blocks(std::move(other.blocks)),
      hasSerialNumberBlock(other.hasSerialNumberBlock),
      serialNumberOffset(other.serialNumberOffset), descriptorOffset(other.descriptorOffset),
      payload(std::move(other.payload)), payloadSize(other.payloadSize),
      scanProblem(std::move(other.scanProblem)), loadProblem(std::move(other.loadProblem)) {
    // The numbers were copied, not moved, so without this the source would still report a
    // blockCount and offsets for a payload it no longer has.
    other.reset();
}

BirdFile& BirdFile::operator=(BirdFile&& other) noexcept {
    // Without this test a self-assignment would reach other.reset() and wipe the image.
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
        // Frees the payload this object held until now, so blocks copied out of the old image
        // dangle from here on.
        payload = std::move(other.payload);
        payloadSize = other.payloadSize;
        scanProblem = std::move(other.scanProblem);
        loadProblem = std::move(other.loadProblem);
        other.reset();
    }
    return *this;
}

// Puts each field back to the state of a default-constructed image. Both move operations rely on
// it to empty their source.
void BirdFile::reset() noexcept {
    filePath.clear();
    signature = formatVersion = fileChecksum = blockCount = 0;
    blocks.clear();
    hasSerialNumberBlock = false;
    serialNumberOffset = descriptorOffset = 0;
    payload.reset();
    payloadSize = 0;
    scanProblem.clear();
    loadProblem.clear();
}

// Reads the file named by filePath into a temporary buffer and leaves the parsing to LoadBytes.
// Failures before that point leave the previous payload and blocks in place, but the serial
// offsets are already cleared.
bool BirdFile::Load() {
    const char* path = filePath.c_str();
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path);
    hasSerialNumberBlock = false;
    serialNumberOffset = descriptorOffset = 0;
    loadProblem.clear();

    // open
    if (!tFile_Exists(path)) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path);
        loadProblem = "no such file";
        return false;
    }
    FilePtr file(tFile_Open(path, TFILE_MODE_READ));
    if (!file) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path);
        loadProblem = std::string("cannot open it: ") + std::strerror(errno);
        return false;
    }

    // read the whole file in one go
    uint64_t size = 0;
    // The size found here sets both the allocation and the number of bytes the read must deliver.
    tErr err = tFile_GetSize(file.get(), &size);
    if (err != tErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", int(err),
                 path);
        loadProblem = "cannot read it";
        return false;
    }
    // Checked before allocating, so a huge file costs no memory. The limit is the size a payload
    // at the ceiling can reach when stored without compression.
    if (size > MaxFileSize()) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: %s is too large (%llu bytes)\n", path,
                 (unsigned long long)size);
        loadProblem = _too_large(size);
        return false;
    }
    // An empty file still gets a one-byte buffer and goes on to LoadBytes, where inflating nothing
    // fails with a proper message. The nothrow form turns a failed allocation into a null that is
    // tested below, not an exception.
    std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[size ? size : 1]);
    if (!raw) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", int(tErrMemory), path);
        return false;
    }
    size_t got = 0;
    if (size > 0) {
        err = tFile_Read(file.get(), raw.get(), size_t(size), &got);
        if (err != tErrNone) {
            Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", int(err), path);
            loadProblem = "cannot read it";
            return false;
        }
    }
    file.reset(); // all is read: the file is not held while the image is parsed
    // A file that shrank after its size was taken, or a short read, ends here; parsing would
    // otherwise run over bytes that were never filled in.
    if (got < size) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n",
                 path, got, size_t(size));
        loadProblem = "cannot read it whole";
        return false;
    }

    // The raw bytes may be released on return, since DecompressData writes the payload to a buffer
    // of its own and no block points into raw.
    return LoadBytes(raw.get(), size);
}

// Clears the serial offsets first, so an image without a serial-offsets block cannot inherit those
// of the one loaded before. The caller keeps ownership of data, which is not needed after the
// call.
bool BirdFile::LoadBytes(const uint8_t* data, uint64_t size) {
    loadProblem.clear();
    hasSerialNumberBlock = false;
    serialNumberOffset = descriptorOffset = 0;
    const uint8_t* raw = data;

    // header: recorded, not judged (VerifyFile judges)
    if (size > HEADER_SIZE) {
        // Needs size > 6, which covers all six header bytes read here. Bytes 01 01 at offset 4
        // give formatVersion 0x0101.
        signature = GetInt(raw);
        formatVersion = GetShort(raw + 4);
    }

    // payload
    const uint64_t compressed = size > HEADER_SIZE ? size - HEADER_SIZE : 0;
    // For six bytes or fewer the compressed length is 0. DecompressData then gets no input,
    // inflate reports Z_BUF_ERROR, and that is turned into Z_DATA_ERROR, so the load fails with
    // "zlib error -3".
    if (!DecompressData(raw + (size > HEADER_SIZE ? HEADER_SIZE : 0), compressed))
        return false;
    // The result is deliberately not tested: a mismatch stays in scanProblem, and the blocks found
    // up to that point remain usable.
    ScanBlocks(payload.get(), payloadSize);
    if (!FindBlocks(BLOCK_SERIAL_OFFSETS).empty()) {
        // Set by the mere presence of the block. If the first one holds fewer than 8 data bytes,
        // the flag is true while both offsets stay 0.
        hasSerialNumberBlock = true;
        FindSerialNumberOffsets();
    }
    return true;
}

// Inflates into a local buffer and hands it to payload only once the stream has ended properly, so
// a failure leaves the object with no payload and no blocks, not a partial one.
bool BirdFile::DecompressData(const uint8_t* data, uint64_t count) {
    // The buffer starts at 8x the compressed length (one inflate call for ordinary firmware)
    // and doubles while the stream has more to give: firmware with large erased or zeroed
    // regions compresses far better than 8:1. One byte past the ceiling is room enough to see
    // that a stream would go beyond it.
    blocks.clear();
    // The old blocks point into the old payload, so the list and its count are emptied along with
    // the buffer.
    blockCount = 0;
    payloadSize = 0;
    payload.reset();
    loadProblem.clear();
    static const Bytef empty = 0;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_MEM_ERROR);
        loadProblem = "out of memory";
        return false;
    }
    // With count 0 the input pointer is aimed at a static byte, so zlib gets a valid pointer
    // whatever data is; avail_in stays 0 and the byte is not read.
    z.next_in = const_cast<Bytef*>(count ? data : &empty);
    z.avail_in = 0;
    uint64_t inLeft = count;
    const uint64_t limit = uint64_t(BIRD_PAYLOAD_MAX) + 1;
    // The 4096 floor keeps tiny inputs from starting with a tiny buffer, and the ceiling plus one
    // caps it. 100 compressed bytes start at 4096, not 800; 1000 bytes start at 8000, then grow to
    // 16000 and 32000.
    uint64_t capacity = std::min<uint64_t>(std::max<uint64_t>(count * 8, 4096), limit);
    std::unique_ptr<uint8_t[], PayloadFree> out(static_cast<uint8_t*>(std::malloc(capacity)));
    // A failed malloc skips the loop and falls through to the common error exit, which still calls
    // inflateEnd.
    int r = out ? Z_OK : Z_MEM_ERROR;
    z.next_out = out.get();
    z.avail_out = uInt(capacity);
    while (r == Z_OK) {
        if (z.avail_in == 0 && inLeft > 0) {
            // avail_in is a 32-bit uInt while count is 64 bits, so input is handed over in slices
            // of at most 1 GiB.
            z.avail_in = uInt(std::min<uint64_t>(inLeft, 1u << 30));
            inLeft -= z.avail_in;
        }
        r = inflate(&z, Z_NO_FLUSH);
        if (r == Z_STREAM_END)
            break;
        // Z_BUF_ERROR means no progress was possible. With output room left the cause must be
        // missing input; with none left it just means the buffer has to grow, which the next test
        // handles.
        if (r == Z_BUF_ERROR && z.avail_out > 0)
            r = Z_DATA_ERROR; // the input ended before the stream did
        if ((r == Z_OK || r == Z_BUF_ERROR) && z.avail_out == 0) {
            // The buffer holds one byte more than the ceiling allows. Filling it without reaching
            // the stream's end proves the payload is too big, so growing stops here.
            if (capacity == limit) {
                Log::log(DEBUG_BirdFile,
                         "BIRDFILE: Error - payload inflates past %u bytes; refused.\n",
                         unsigned(BIRD_PAYLOAD_MAX));
                loadProblem =
                    "the payload inflates past " + std::to_string(BIRD_PAYLOAD_MAX >> 20) + " MiB";
                inflateEnd(&z);
                return false;
            }
            const uint64_t grown = std::min<uint64_t>(capacity * 2, limit);
            // On failure realloc leaves the old block alone and out still owns it, so it is freed
            // on return. On success the old pointer is dead, hence release before reset: a plain
            // reset would free it a second time.
            auto* bigger = static_cast<uint8_t*>(std::realloc(out.get(), size_t(grown)));
            if (!bigger) {
                r = Z_MEM_ERROR;
                break;
            }
            (void)out.release(); // realloc took it
            out.reset(bigger);
            // realloc may have moved the buffer, so next_out is computed afresh from the new base.
            // Everything below the old capacity is already filled, and writing resumes right
            // there.
            z.next_out = out.get() + capacity;
            z.avail_out = uInt(grown - capacity);
            capacity = grown;
            // Clears a Z_BUF_ERROR caused by the full buffer; otherwise the loop would end
            // although there is room again.
            r = Z_OK;
        }
    }
    const uint64_t produced = z.total_out;
    inflateEnd(&z);
    // Catches the one case the loop lets through: a stream that ends exactly on the extra byte, at
    // BIRD_PAYLOAD_MAX + 1.
    if (r == Z_STREAM_END && produced > BIRD_PAYLOAD_MAX) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - payload inflates past %u bytes; refused.\n",
                 unsigned(BIRD_PAYLOAD_MAX));
        loadProblem =
            "the payload inflates past " + std::to_string(BIRD_PAYLOAD_MAX >> 20) + " MiB";
        return false;
    }
    if (r != Z_STREAM_END) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", r);
        loadProblem = "the payload does not inflate (zlib error " + std::to_string(r) + ")";
        payloadSize = 0;
        return false;
    }
    payload = std::move(out);
    // The cast cannot lose bits, as produced is at most 64 MiB here.
    payloadSize = uint32_t(produced);
    return true;
}

// Walks the payload by the bytes that are left, not by the declared count, which is compared at
// the end. The blocks keep pointers into data, so the caller must keep that buffer alive as long
// as they are used.
bool BirdFile::ScanBlocks(uint8_t* data, uint32_t count) {
    blockCount = 0;
    blocks.clear();
    fileChecksum = 0;
    scanProblem.clear();
    if (!data || count < 4) {
        scanProblem = "the payload holds " + std::to_string(count) + " bytes, no block count";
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
    // More than 4 bytes left means another block; exactly 4 are the checksum word. It also
    // guarantees the 5 header bytes read next. With a 16-byte payload and one block of length 3,
    // remaining goes 12, then 4, and the loop stops.
    while (remaining > 4) {
        const uint8_t tf = p[0];
        const uint32_t length = GetInt(p + 1);
        // Compared in 64 bits, because length + 5 would wrap in 32 bits for a length near
        // 0xFFFFFFFF and pass the test.
        if (uint64_t(length) + BLOCK_HEADER_SIZE > uint64_t(remaining)) {
            Log::log(DEBUG_BirdFile,
                     "BIRDFILE: Block %u runs past the end of the payload (%u data bytes, %d "
                     "left)\n",
                     blockCount, length, int(remaining - BLOCK_HEADER_SIZE));
            scanProblem =
                "block " + std::to_string(blockCount) + " declares " + std::to_string(length) +
                " data bytes, more than the " +
                std::to_string(remaining - BLOCK_HEADER_SIZE < 0 ? 0
                                                                 : remaining - BLOCK_HEADER_SIZE) +
                " left in the payload";
            overrun = true;
            break;
        }
        BirdBlock b;
        // The low five bits are the type and the top three the flags: 0xA1 gives type 1 and flags
        // 5.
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
    // After a scan without overrun 0 to 4 bytes remain, so this leaves -4 to 0: 0 is a whole
    // checksum word, -4 none at all, and -1 to -3 a partial one, reported as remaining + 4 bytes.
    // An overrun skips this and keeps its positive remainder, so it fails below.
    if (!overrun)
        remaining -= 4;

    if (remaining != 0) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 int(remaining));
        if (scanProblem.empty())
            scanProblem = remaining > 0 ? std::to_string(remaining) +
                                              " bytes left over after the blocks and checksum"
                          : remaining == -4
                              ? "the payload ends without its checksum word"
                              : std::to_string(remaining + 4) +
                                    " bytes left over after the blocks, not a 4-byte checksum word";
        return false;
    }
    // Tested last, so a byte mismatch takes precedence in scanProblem over a wrong count.
    if (blockCount != declared) {
        scanProblem =
            std::to_string(blockCount) + " blocks found, " + std::to_string(declared) + " declared";
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                 int(blockCount), int(declared));
        return false;
    }
    return true;
}

// Edits made through a copy's content change the payload itself, and the copies must not be used
// after the next load.
std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const {
    std::vector<BirdBlock> found;
    for (const BirdBlock& b : blocks)
        if (b.type == type)
            found.push_back(b);
    return found;
}

// The first serial-offsets block decides. If it is too short the search ends with false, without
// trying a later one, and the offsets keep their values.
bool BirdFile::FindSerialNumberOffsets() {
    if (blockCount == 0)
        return false;
    for (const BirdBlock& b : blocks) {
        if (b.type != BLOCK_SERIAL_OFFSETS)
            continue;
        if (b.length < 8)
            return false;
        // Both values are device addresses, not positions in the payload; _field_offset translates
        // them for each firmware block.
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
    // A block this short has no address word, and length - 4 below would wrap. The sums after it
    // use 64 bits so an address near the top of the 32-bit range cannot wrap either. With address
    // 0x1000 and length 0x104, a 16-byte field at 0x10F0 just fits and yields 0xF4; at 0x10F1 it
    // yields -1.
    if (b.length < 4)
        return -1;
    const uint64_t start = b.address;
    const uint64_t end = start + (b.length - 4);
    if (start <= at && uint64_t(at) + size <= end)
        return int64_t(at - start) + 4;
    return -1;
}
} // namespace

// Needs the offsets that LoadBytes stored; an offset of 0 means that field is not written. Serial
// 0x0012ABCD is stored as bytes CD AB 12 00 at one address and as the digits 0012ABCD at the
// other.
bool BirdFile::ReplaceSerialNumber(uint32_t serialNumber) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08X", serialNumber);
    bool result = false;
    for (const BirdBlock& b : blocks) {
        if (b.type != BLOCK_FIRMWARE)
            continue;
        if (serialNumberOffset != 0) {
            // For the binary word, true means a firmware block was there to try, even if the
            // address lies outside it. The text copy below counts once it has been written.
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
            // Asks for 16 bytes because the digits go to offsets 0, 2, up to 14; the odd bytes
            // between them are left as they are.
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

// Not repeatable: a second call runs the XOR over bytes already changed. Order with
// ReplaceSerialNumber matters too, since a serial number written before this call goes through the
// XOR and one written after it does not. deviceSerial must point to four words.
bool BirdFile::DecodeFirmwareBlocks(const uint32_t* deviceSerial) {
    uint8_t mask[16];
    // Each word is split with its top byte first, so 0x11223344 in word 0 gives mask bytes 11 22
    // 33 44.
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i)
            mask[4 * w + i] = uint8_t(deviceSerial[w] >> (24 - 8 * i));
    for (const BirdBlock& b : blocks) {
        // The first four data bytes are the block's address and stay unchanged, so a block of 4
        // bytes or fewer has nothing to decode.
        if (b.type != BLOCK_FIRMWARE || b.length <= 4)
            continue;
        // The chain and the mask position restart for each block, so blocks decode independently
        // of one another.
        uint8_t chain = 0;
        unsigned m = 0;
        for (uint32_t i = 4; i < b.length; ++i) {
            // With mask bytes 11 22, stored bytes 50 60 become 50^11 = 41 and then 60^22^41 = 03.
            // The chain takes the decoded byte, not the stored one.
            const uint8_t decoded = b.content[i] ^ mask[m] ^ chain;
            b.content[i] = decoded;
            chain = decoded;
            m = (m + 1) & 15;
        }
    }
    return true;
}

// The descriptor is four 16-byte fields: build at 0, version at 16, serial number at 32, model at
// 48. A first descriptor block that is too short gives null even if a complete one follows.
const uint8_t* BirdFile::descriptor() const {
    for (const BirdBlock& b : blocks)
        if (b.type == BLOCK_DESCRIPTOR)
            return b.length >= DESCRIPTOR_SIZE ? b.content : nullptr;
    return nullptr;
}

// A prefix match: "AB" accepts a stored "ABC1", but "ABC1" does not accept a stored "AB". Names
// over 16 characters fail, as the field cannot hold them.
bool BirdFile::ValidateModel(const char* name) const {
    const uint8_t* d = descriptor();
    if (!d || !name)
        return false;
    char stored[17];
    // The field may fill all 16 bytes without a terminator, so it is copied and terminated before
    // any string function sees it.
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

// An image without a complete descriptor counts as serial number 0 in this comparison.
bool BirdFile::ValidateSerialNumber(uint32_t serialNumber) const {
    return GetSerialNumber() == serialNumber;
}

// Reads eight hex digits; strtoul stops at the first character that is not one. The text
// "0012ABCD" gives 0x0012ABCD.
uint32_t BirdFile::GetSerialNumber() const {
    const uint8_t* d = descriptor();
    if (!d)
        return 0;
    char text[9];
    std::memcpy(text, d + 32, 8);
    text[8] = '\0';
    return uint32_t(std::strtoul(text, nullptr, 16));
}

// Reads the field as decimal up to the first non-digit, so "1234" padded with blanks gives 1234.
uint32_t BirdFile::GetBuild() const {
    const uint8_t* d = descriptor();
    if (!d)
        return 0;
    char text[16];
    std::memcpy(text, d, 15);
    text[15] = '\0';
    return uint32_t(std::strtoul(text, nullptr, 10));
}

// Cuts at the first blank, unlike GetModel, which keeps inner blanks and drops the trailing ones:
// "2.0 b" gives "2.0".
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

std::string BirdFile::GetModel() const {
    const uint8_t* d = descriptor();
    if (!d)
        return std::string();
    std::string text(reinterpret_cast<const char*>(d + 48), 16);
    text = text.substr(0, text.find('\0'));
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

bool BirdFile::VerifyFile(const char* path) {
    FilePtr f(tFile_Open(path, TFILE_MODE_READ));
    if (!f) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n",
                 path ? path : "");
        return false;
    }
    uint8_t header[HEADER_SIZE];
    size_t got = 0;
    // A failed read counts as zero bytes, so the length test below fails before the unfilled
    // header is looked at.
    if (tFile_Read(f.get(), header, sizeof header, &got) != tErrNone)
        got = 0;
    // Both version bytes must be non-zero on their own: 0x0101 passes, 0x0100 does not.
    return got == HEADER_SIZE && GetInt(header) == BIRD_FILE_SIGNATURE && header[4] != 0 &&
           header[5] != 0;
}

uint64_t BirdFile::MaxFileSize() {
    // compressBound is zlib's upper limit for the compressed size of that many bytes, so it also
    // covers data that does not shrink.
    return HEADER_SIZE + compressBound(BIRD_PAYLOAD_MAX);
}

std::string BirdFile::CheckFile(const char* path) {
    // The tests that follow use this one descriptor, so type, size and header belong to the same
    // file even if the path is replaced meanwhile.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? "no such file"
                               : std::string("cannot open it: ") + std::strerror(errno);
    // The tests run as one chain and the first failure supplies the text. The file type comes
    // before the size because st_size describes the content of a regular file, and the header is
    // read last.
    struct stat st {};
    std::string problem;
    uint8_t header[HEADER_SIZE];
    ssize_t got = 0;
    if (::fstat(fd, &st) != 0)
        problem = std::string("cannot read it: ") + std::strerror(errno);
    else if (S_ISDIR(st.st_mode))
        problem = "is a directory";
    else if (!S_ISREG(st.st_mode))
        problem = "not a BIRD image (not a regular file)";
    else if (uint64_t(st.st_size) > MaxFileSize())
        problem = _too_large(uint64_t(st.st_size));
    else if ((got = ::pread(fd, header, sizeof header, 0)) < 0)
        problem = std::string("cannot read it: ") + std::strerror(errno);
    else if (got < ssize_t(HEADER_SIZE))
        problem = "not a BIRD image (shorter than its 6-byte header)";
    else if (GetInt(header) != BIRD_FILE_SIGNATURE || header[4] == 0 || header[5] == 0)
        problem = "not a BIRD image (header check failed: signature \"bird\" and two non-zero "
                  "version bytes expected)";
    ::close(fd);
    // By now the text is complete, so the close before it cannot disturb the errno it was built
    // from.
    return problem;
}
