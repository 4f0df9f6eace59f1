// A streaming pass over a BIRD image that checks it in small pieces.
#include "BirdImageScan.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <vector>

namespace {

// Checks a BIRD image without holding it whole: the packed bytes are pulled in 64 KiB pieces,
// inflated into a second buffer of that size and fed to a state machine that follows the block
// structure. Two thin entry points, for memory and for a file, differ just in the read callback
// they give to _scan. _scan checks the header and drives zlib, while BlockWalker counts blocks and
// keeps the first descriptor's 64 bytes. Both write to the caller's BirdImageScan, whose Build,
// Version and Model then read the kept descriptor.
constexpr size_t HEADER_SIZE = 6;
constexpr size_t CHUNK = 64 * 1024;
constexpr uint32_t DESCRIPTOR_TYPE = 4;
constexpr uint8_t TYPE_MASK = 0x1F;

uint32_t _be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Walks the payload's structure byte run by byte run, as it comes out of zlib.
class BlockWalker {
  public:
    explicit BlockWalker(BirdImageScan& s) : scan(s) {}

    // Takes the next inflated bytes. Returns false once the descriptor has been read and
    // stopping there was asked for.
    bool feed(const uint8_t* p, size_t n, bool stopAtDescriptor) {
        // Adds the whole piece at once; _scan compares this running total with its limit before
        // each call.
        scan.payloadSize += n;
        while (n > 0) {
            if (state == State::Done) {
                surplus = true; // bytes after the checksum word
                return true;
            }
            if (state == State::Data) {
                // A block's data can span many pieces, so just the part in this one is taken. The
                // minimum is formed in 64 bits to match dataLeft.
                const size_t take = size_t(std::min<uint64_t>(n, dataLeft));
                if (capturing) {
                    // The descriptor may be split between pieces: if 40 bytes arrive first,
                    // captured becomes 40 and the next piece supplies the other 24. Data beyond
                    // the 64th byte is skipped.
                    const size_t want = std::min(take, size_t(64 - captured));
                    std::memcpy(scan.descriptor + captured, p, want);
                    captured += uint32_t(want);
                    if (captured == 64) {
                        capturing = false;
                        scan.hasDescriptor = true;
                        if (stopAtDescriptor)
                            return false;
                    }
                }
                p += take;
                n -= take;
                dataLeft -= take;
                if (dataLeft == 0)
                    endBlock();
                continue;
            }
            // header bytes: the count (4), a block header (5) or the trailing word (4)
            const size_t want = headerWant();
            const size_t take = std::min(n, want - held.size());
            // A header can be cut by the end of a piece too, so its bytes gather in held until the
            // wanted number is there. Nothing is decoded from a partial header.
            held.insert(held.end(), p, p + take);
            p += take;
            n -= take;
            if (held.size() == want)
                takeHeader();
        }
        return true;
    }

    // The stream ended: judge the structure.
    void finish() {
        // A stream that stops inside a block or before the checksum word never reaches Done, so it
        // fails here as well as one with extra bytes.
        scan.blocksMatch =
            state == State::Done && !surplus && scan.blocksFound == scan.declaredBlocks;
    }

  private:
    // Runs Count, then BlockHeader and Data for each block, then Trailer and Done. Count goes
    // straight to Trailer when no blocks are declared.
    enum class State { Count, BlockHeader, Data, Trailer, Done };

    size_t headerWant() const {
        switch (state) {
        case State::BlockHeader:
            return 5;
        default:
            return 4;
        }
    }

    void takeHeader() {
        switch (state) {
        case State::Count:
            scan.declaredBlocks = _be32(held.data());
            state = scan.declaredBlocks == 0 ? State::Trailer : State::BlockHeader;
            break;
        case State::BlockHeader: {
            const uint8_t type = held[0] & TYPE_MASK;
            dataLeft = _be32(held.data() + 1);
            // Just the first descriptor block is considered, even when it is too short to capture,
            // which matches how BirdFile picks its descriptor.
            capturing = type == DESCRIPTOR_TYPE && !descriptorSeen && dataLeft >= 64;
            if (type == DESCRIPTOR_TYPE)
                descriptorSeen = true;
            captured = 0;
            state = State::Data;
            // An empty block is closed at once, without waiting for a data byte that belongs to
            // whatever follows.
            if (dataLeft == 0)
                endBlock();
            break;
        }
        // Reaching this point shows that four bytes were there; their value is not kept.
        case State::Trailer:
            state = State::Done;
            break;
        default:
            break;
        }
        held.clear();
    }

    // The declared count steers the walk, unlike BirdFile::ScanBlocks, which goes by the bytes
    // left. With 2 declared and 1 present, the checksum is held as an unfinished block header;
    // with 1 declared and 2 present, the second block's first bytes pass as the checksum and the
    // rest is surplus. Both end with blocksMatch false.
    void endBlock() {
        ++scan.blocksFound;
        state = scan.blocksFound == scan.declaredBlocks ? State::Trailer : State::BlockHeader;
    }

    BirdImageScan& scan;
    State state = State::Count;
    std::vector<uint8_t> held;
    uint64_t dataLeft = 0;
    bool capturing = false;
    bool descriptorSeen = false;
    bool surplus = false;
    uint32_t captured = 0;
};

// The common pass: header from `read`, then the zlib stream pulled through `read` piece by
// piece. read(buffer, size) returns the bytes put there (0 at the end, -1 on error).
bool _scan(const std::function<long(uint8_t*, size_t)>& read, bool stopAtDescriptor,
           BirdImageScan& scan) {
    // Starts from a fresh result, so a reused object carries nothing over from an earlier scan.
    scan = BirdImageScan();
    uint8_t header[HEADER_SIZE];
    size_t got = 0;
    // The callback may return fewer bytes than asked for, so it is called until the header is full
    // or the input ends.
    while (got < HEADER_SIZE) {
        const long n = read(header + got, HEADER_SIZE - got);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    scan.header =
        got == HEADER_SIZE && _be32(header) == 0x62697264 && header[4] != 0 && header[5] != 0;
    if (!scan.header) {
        scan.problem = "not a BIRD image (no \"bird\" header)";
        return false;
    }

    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK) {
        scan.problem = "cannot start inflating";
        return false;
    }
    std::vector<uint8_t> in(CHUNK), out(CHUNK);
    BlockWalker walker(scan);
    int r = Z_OK;
    bool more = true;
    while (more && r != Z_STREAM_END) {
        const long n = read(in.data(), in.size());
        if (n < 0) {
            scan.problem = "cannot read the image";
            break;
        }
        // The loop runs while the stream is unfinished, so an end of input here means the image is
        // cut short.
        if (n == 0) {
            scan.problem = "the image ends before its compressed payload does";
            break;
        }
        z.next_in = in.data();
        z.avail_in = uInt(n);
        while (more && z.avail_in > 0 && r != Z_STREAM_END) {
            // feed consumes each piece completely, so the same output buffer can be refilled from
            // its start.
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            r = inflate(&z, Z_NO_FLUSH);
            // Z_BUF_ERROR is no damage: it says that inflate could make no progress with what it
            // was given.
            if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
                scan.problem = "the compressed payload is damaged";
                more = false;
                break;
            }
            const size_t produced = out.size() - z.avail_out;
            // Checked before feed, so the walker never sees a piece that crosses the limit.
            if (scan.payloadSize + produced > BIRD_IMAGE_SCAN_PAYLOAD_MAX) {
                scan.problem = "the payload inflates beyond " +
                               std::to_string(BIRD_IMAGE_SCAN_PAYLOAD_MAX >> 20) + " MiB";
                more = false;
                break;
            }
            if (!walker.feed(out.data(), produced, stopAtDescriptor)) {
                // The early way out skips the verdicts below: complete, inflated and blocksMatch
                // say nothing about the image after a scan that stopped at the descriptor.
                inflateEnd(&z);
                return true; // the descriptor is all that was asked for
            }
            if (r == Z_BUF_ERROR && produced == 0)
                break; // needs more input
        }
    }
    inflateEnd(&z);
    if (!scan.problem.empty())
        return false;
    scan.complete = true;
    scan.inflated = r == Z_STREAM_END;
    // A structure mismatch does not change the return value; a caller that cares must look at
    // blocksMatch.
    walker.finish();
    if (!scan.inflated) {
        scan.problem = "the compressed payload is damaged";
        return false;
    }
    return true;
}

} // namespace

// Parses the same bytes in the same way as BirdFile::GetBuild; change the two together or the scan
// and a full load will disagree.
uint32_t BirdImageScan::Build() const {
    if (!hasDescriptor)
        return 0;
    char text[16];
    std::memcpy(text, descriptor, 15);
    text[15] = '\0';
    return uint32_t(std::strtoul(text, nullptr, 10));
}

// Ends at the first blank or zero byte, as BirdFile::GetVersion does.
std::string BirdImageScan::Version() const {
    if (!hasDescriptor)
        return std::string();
    char text[16];
    std::memcpy(text, descriptor + 16, 15);
    text[15] = '\0';
    for (char& c : text)
        if (c == ' ')
            c = '\0';
    return std::string(text);
}

// Stops at a zero byte and then drops trailing blanks; blanks inside the name stay.
std::string BirdImageScan::Model() const {
    if (!hasDescriptor)
        return std::string();
    std::string model(reinterpret_cast<const char*>(descriptor) + 48, 16);
    model = model.substr(0, model.find('\0'));
    while (!model.empty() && model.back() == ' ')
        model.pop_back();
    return model;
}

bool BirdImageScan_Memory(const uint8_t* data, size_t length, bool stopAtDescriptor,
                          BirdImageScan& scan) {
    size_t at = 0;
    return _scan(
        [&](uint8_t* buffer, size_t size) -> long {
            // n never exceeds length - at, so at cannot pass length and the subtraction cannot
            // wrap. At the end n is 0, which _scan takes as end of input.
            const size_t n = std::min(size, length - at);
            if (n > 0)
                std::memcpy(buffer, data + at, n);
            at += n;
            return long(n);
        },
        stopAtDescriptor, scan);
}

bool BirdImageScan_File(const char* path, bool stopAtDescriptor, BirdImageScan& scan) {
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f) {
        scan = BirdImageScan();
        scan.problem = std::string("cannot open the image: ") + std::strerror(errno);
        return false;
    }
    const bool ok = _scan(
        [&](uint8_t* buffer, size_t size) -> long {
            const size_t n = std::fread(buffer, 1, size, f);
            // Bytes read before an error are still delivered; the error is reported by a call that
            // yields none. A plain end of file returns 0.
            return n == 0 && std::ferror(f) ? -1 : long(n);
        },
        stopAtDescriptor, scan);
    std::fclose(f);
    return ok;
}
