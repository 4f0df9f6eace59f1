// birdtool: packs firmware and loader binaries into BIRD images and prints what an image holds.
// Firmware makers, the tests, the simulator, the update server's catalog and the demo make
// their images with it, including deliberately malformed ones for tests.

#include "AtomicFile.h"
#include "BirdFile.h"
#include "FirmwareSignature.h"
#include "Log.h"
#include "Minisign.h"
#include "TerminalText.h"

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Builds BIRD image files from command-line arguments, prints what an existing image holds, and
// makes keys, signatures and signature checks for images. main picks a command by the first
// argument and returns that command's result as the exit status. Packing is a pipeline over one
// PackRequest: the options fill it, the blocks are completed and encoded, then the payload is laid
// out, compressed and written behind the file header. Signing and verifying parse the image from
// the same bytes that the signature covers. Bad usage and most failures end the process in _fail,
// while show and verify report a bad image or signature by returning 1.
const char* const HELP = R"(Usage:
  birdtool pack -o OUT [options]     build a BIRD image
  birdtool show [-v] FILE            print an image; exit 1 when it does not verify or load
  birdtool keygen -p PUB -s SEC [--unprotected] [--password-file FILE] [--force]
  birdtool sign -s SEC [--password-file FILE] [-x SIG] [-t TOKENS] IMAGE
  birdtool verify -p PUB [-p PUB]... [-x SIG] IMAGE
  birdtool --help

A BIRD image is "bird", a 16-bit format version (01 01), then one zlib stream holding the
payload: a 32-bit block count, the blocks (a type/flags byte, a 32-bit length, the data) and
a 32-bit checksum word. All numbers are big-endian. Numbers on the command line may be
decimal or 0x-prefixed hexadecimal.

pack: blocks
  --firmware FILE@ADDR[/FLAGS]  firmware block: ADDR (32-bit) followed by FILE's bytes
  --loader FILE@ADDR[/FLAGS]    loader block: load address followed by FILE's bytes
  --serial-offsets SN,STR       serial-offsets block: the address of the 32-bit serial number
                                and of the 16-bit-character serial string in the firmware
                                (0 = absent)
  --start-address ADDR          start-address block (where an i.MX loader is started)
  --raw-block TYPE[/FLAGS]:FILE any block type 0..31 with FILE's bytes as its data
  FLAGS is 0..7 (sent to the device with the block). Blocks keep the command-line order,
  after the descriptor.

pack: descriptor (a 64-byte block placed first: four space-padded 16-byte fields)
  --build N                     build number (decimal text)
  --version TEXT                version text, e.g. 2.12.0
  --serial HEX                  serial number, eight hex digits (default 00000000)
  --model NAME                  model name
  --no-descriptor               leave the descriptor out

pack: recovery images
  --encode W0,W1,W2,W3          encode every firmware image against the chip's four-word
                                serial number (what an LPC ROM bootloader reports); loading
                                tools decode it with the same four words

pack: malformed variants for tests
  --signature TEXT              four signature bytes instead of "bird" (e.g. BIRD)
  --format-version N            16-bit format version instead of 0x0101 (e.g. 0x0100)
  --block-count N               declared block count instead of the real one
  --block-length I=L            declare block I (0 = first, descriptor included) with
                                length L while keeping its data (L too big runs past the end)
  --checksum N                  trailing checksum word instead of the CRC-32
  --no-checksum                 leave the trailing checksum word out
  --truncate N                  cut the finished file to its first N bytes
  --level N                     zlib compression level 0..9 (default 9)

The checksum word is the CRC-32 (zlib) of the payload bytes before it; loaders record it but
do not check it. pack warns when the payload is larger than 64 MiB: loaders refuse such an
image (a payload that inflates beyond that is taken for a decompression bomb).

signing (minisign's file formats: Ed25519 keys and signatures that `minisign -V` checks, and
minisign's own keys and signatures work here too)
  keygen                        a new key pair: the public key to PUB, the secret key to SEC
                                (mode 0600). The secret key is protected by a password, asked
                                twice on the terminal (or the first line of standard input when
                                that is not a terminal, or of --password-file FILE);
                                --unprotected leaves it without one, for build servers that
                                keep it elsewhere. Existing files are kept unless --force.
  sign                          writes IMAGE.minisig (or -x SIG): a signature of the image file
                                whose trusted comment names the image's build, version and
                                model ("build=3412 version=3.1.4 model=VC-DAQ8", spaces in a
                                value as %20); -t adds further tokens after them. A protected
                                key asks its password as keygen does.
  verify                        checks IMAGE against IMAGE.minisig (or -x SIG) with the public
                                key(s): a good signature by one of them whose trusted comment
                                names the image's build and model. Exit 0 when it holds.

Examples:
  birdtool pack -o 1234.bird --build 1234 --version 2.12.0 --model ABC12 \
      --loader loader.bin@0x10000000 --firmware app.bin@0x00010000/1 \
      --serial-offsets 0x00010100,0x00010200
  birdtool show 1234.bird
)";

// Ends the process through std::exit, which does not run the destructors of objects still on the
// stack. Code that holds something to be cleaned up, such as a PendingFile with its temporary
// file, therefore has to return its problem as text and let a caller without such objects call
// this.
[[noreturn]] void _fail(const std::string& text) {
    std::fprintf(stderr, "birdtool: %s\n", text.c_str());
    std::exit(1);
}

// Accepts a number only when the whole text is one and it is no larger than max, so callers can
// narrow the result to the width that their max stands for without losing bits.
uint64_t _number(const std::string& text, const char* what, uint64_t max) {
    if (text.empty())
        _fail(std::string("missing number for ") + what);
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise make a good number look bad.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // end stops at the first character that is not part of the number, so "12abc" fails on the 'a'
    // and "abc" on its first letter. The minus sign needs its own test because strtoull accepts it
    // and wraps the value: "-1" would come back as the largest 64-bit number, which passes when
    // max is UINT64_MAX, as it is for --truncate.
    if (errno != 0 || *end != '\0' || text[0] == '-' || v > max)
        _fail(std::string("bad number for ") + what + ": '" + text + "'");
    return v;
}

// Firmware runs, loaders and images: far above any flash these devices have.
constexpr uint64_t kMaxInputBytes = 1024ull * 1024ull * 1024ull;

// Reads a whole file or ends the process with the reason. The limit is the caller's: pack's input
// files use the default, while _load_image passes the largest size an image may have.
std::vector<uint8_t> _read_file(const std::string& path, uint64_t maxBytes = kMaxInputBytes) {
    std::string why;
    const std::optional<std::string> text = WholeFile_Read(path, why, maxBytes);
    if (!text)
        _fail("cannot read '" + path + "': " + why);
    return std::vector<uint8_t>(text->begin(), text->end());
}

void _put32(std::vector<uint8_t>& out, uint32_t v) {
    // The shifts 24, 16, 8 and 0 append the highest byte first, so 0x00010000 becomes 00 01 00 00
    // whatever the byte order of the host.
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(uint8_t(v >> s));
}

struct Block {
    // The payload packs type and flags into one byte, so type has to fit the low five bits (0..31)
    // and flags the upper three (0..7). The option parsers enforce these ranges.
    uint8_t type = 0;
    uint8_t flags = 0;
    // Exactly the bytes that follow the block's length word. For loader and firmware blocks made
    // by _image_block this includes the four address bytes in front.
    std::vector<uint8_t> data;
};

// FILE@ADDR[/FLAGS]: the data is ADDR as a big-endian word followed by FILE's bytes.
Block _image_block(uint8_t type, const std::string& spec, const char* option) {
    const size_t at = spec.rfind('@');
    if (at == std::string::npos || at == 0)
        _fail(std::string(option) + " wants FILE@ADDR[/FLAGS], got '" + spec + "'");
    std::string addr = spec.substr(at + 1);
    Block b;
    b.type = type;
    // The slash is looked for only behind the '@', so the slashes of a directory path are not
    // mistaken for the start of FLAGS.
    const size_t slash = addr.find('/');
    if (slash != std::string::npos) {
        b.flags = uint8_t(_number(addr.substr(slash + 1), "FLAGS", 7));
        // Cuts the flags off after they have been read, since _number refuses text with anything
        // behind the number.
        addr.resize(slash);
    }
    _put32(b.data, uint32_t(_number(addr, "ADDR", 0xFFFFFFFF)));
    const std::vector<uint8_t> bytes = _read_file(spec.substr(0, at));
    b.data.insert(b.data.end(), bytes.begin(), bytes.end());
    return b;
}

// Copies text into a descriptor that the caller has already filled with spaces, so a shorter value
// is padded without further work. The caller must leave 16 bytes from offset on; the size check
// below keeps the copy inside them, and a text of exactly 16 characters fills the field with no
// terminator.
void _field(std::vector<uint8_t>& d, size_t offset, const std::string& text, const char* what) {
    // the descriptor's text ends up in catalogs and listings, one value a line
    if (text.find('\t') != std::string::npos || TerminalSafe(text) != text)
        _fail(std::string(what) + " holds control characters: '" + TerminalSafe(text) + "'");
    if (text.size() > 16)
        _fail(std::string(what) + " longer than 16 characters: '" + text + "'");
    std::memcpy(d.data() + offset, text.data(), text.size());
}

// The inverse of BirdFile::DecodeFirmwareBlocks: stored = plain ^ mask ^ previous plain.
void _encode(std::vector<uint8_t>& data, const uint32_t words[4]) {
    // The four words written out as big-endian bytes: a first word of 0x11223344 gives the mask
    // bytes 11 22 33 44, and the other three words fill the remaining twelve.
    uint8_t mask[16];
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i)
            mask[4 * w + i] = uint8_t(words[w] >> (24 - 8 * i));
    // The chain starts at zero for each block, so a block can be decoded without the ones before
    // it.
    uint8_t chain = 0;
    // Starts behind the four address bytes, which stay readable, and uses the mask again from its
    // start every 16 bytes. With mask bytes 11 22 and plain bytes 01 02, the first is stored as
    // 01^11^00 = 10 and the second as 02^22^01 = 21. Data of four bytes or fewer is left as it is.
    for (size_t i = 4; i < data.size(); ++i) {
        // The plain byte has to be saved before it is overwritten, because the next byte is
        // chained to the plain value and not to the stored one.
        const uint8_t plain = data[i];
        data[i] = plain ^ mask[(i - 4) & 15] ^ chain;
        chain = plain;
    }
}

// Fetches the value of the option being read; fails when the arguments end first.
using OptionValue = std::function<std::string()>;

// Reads a command's arguments (those after the command word). Each is offered to take with a
// way to fetch its value; take returns false for one it does not know. With image given, the
// first argument that is neither taken nor an option is the image. Anything else fails.
void _read_options(int argc, char** argv, std::string* image,
                   const std::function<bool(const std::string&, const OptionValue&)>& take) {
    // Starts at 2, behind the program name and the command word.
    for (int i = 2; i < argc; ++i) {
        const std::string opt = argv[i];
        // Captures i by reference, and fetching a value advances it, so the loop does not see that
        // value as an option of its own. take should therefore call this once per value, and only
        // for options that have one. The value is not inspected: in "-o -x" the output name is
        // "-x".
        const OptionValue value = [&]() -> std::string {
            if (i + 1 >= argc)
                _fail("option " + opt + " needs a value (see birdtool --help)");
            return argv[++i];
        };
        // take comes first, so an argument it accepts is not considered as the image name.
        if (take(opt, value))
            continue;
        // Only one image is accepted: once the name is set, a second bare word falls through to
        // the failure, as does an empty argument. pack and keygen pass no image pointer, so for
        // them a bare word is an error.
        if (image && image->empty() && !opt.empty() && opt[0] != '-')
            *image = opt;
        else
            _fail("unknown option '" + opt + "' (see birdtool --help)");
    }
}

// What pack was asked for: the blocks in command-line order, the descriptor's fields and the
// deliberate faults.
struct PackRequest {
    std::string out;
    std::vector<Block> blocks;
    std::string build, version, serial = "00000000", model;
    bool descriptor = true;
    std::string signature = "bird";
    uint16_t formatVersion = BIRD_FILE_VERSION;
    // Empty means that _payload works the value out itself. Being optional, they can also carry a
    // deliberate 0, which a plain number could not tell from "not given".
    std::optional<uint32_t> blockCount, checksum;
    // Pairs of block index and declared length. The index counts the blocks as they stand after
    // the descriptor has been put in front, and can only be checked once all options are read.
    std::vector<std::pair<uint32_t, uint32_t>> lengths;
    // When false the checksum word is left out altogether, and a value given in checksum has no
    // effect.
    bool withChecksum = true;
    std::optional<uint64_t> truncate;
    int level = 9;
    // Holds exactly four words when set, which _encode relies on as it reads four through a bare
    // pointer.
    std::optional<std::vector<uint32_t>> encode;
};

// The data is two big-endian words, the serial number's address and then the string's. Only the
// first comma splits the text, so a further one ends up in STR and is refused as a bad number.
Block _serial_offsets_block(const std::string& v) {
    const size_t comma = v.find(',');
    if (comma == std::string::npos)
        _fail("--serial-offsets wants SN,STR");
    Block b;
    b.type = BirdFile::BLOCK_SERIAL_OFFSETS;
    _put32(b.data, uint32_t(_number(v.substr(0, comma), "SN", 0xFFFFFFFF)));
    _put32(b.data, uint32_t(_number(v.substr(comma + 1), "STR", 0xFFFFFFFF)));
    return b;
}

// Takes the file's bytes as the entire data, with no address put in front, unlike _image_block. A
// raw block of the firmware or loader type must therefore bring its address in the file's first
// four bytes.
Block _raw_block(const std::string& v) {
    // The first colon splits the text, so later ones belong to the file name.
    const size_t colon = v.find(':');
    if (colon == std::string::npos)
        _fail("--raw-block wants TYPE[/FLAGS]:FILE");
    std::string type = v.substr(0, colon);
    Block b;
    const size_t slash = type.find('/');
    if (slash != std::string::npos) {
        b.flags = uint8_t(_number(type.substr(slash + 1), "FLAGS", 7));
        type.resize(slash);
    }
    b.type = uint8_t(_number(type, "TYPE", 31));
    b.data = _read_file(v.substr(colon + 1));
    return b;
}

// Brings the serial number to eight upper-case hex digits: "12ab" becomes "000012AB".
std::string _serial_text(std::string v) {
    char text[9];
    // The prefix is added because _number picks the base from the text. Without it "00001234"
    // would be read as octal and "12AB" would be refused, though both are meant as hexadecimal.
    if (v.rfind("0x", 0) != 0 && v.rfind("0X", 0) != 0)
        v = "0x" + v;
    std::snprintf(text, sizeof text, "%08X", unsigned(_number(v, "--serial", 0xFFFFFFFF)));
    return text;
}

// An empty word between commas fails in _number, so the count below is one of real numbers. Each
// word must fit 32 bits.
std::vector<uint32_t> _encode_words(const std::string& v) {
    std::stringstream ss(v);
    std::string word;
    std::vector<uint32_t> words;
    while (std::getline(ss, word, ','))
        words.push_back(uint32_t(_number(word, "--encode", 0xFFFFFFFF)));
    if (words.size() != 4)
        _fail("--encode wants four words W0,W1,W2,W3");
    return words;
}

PackRequest _read_pack_request(int argc, char** argv) {
    PackRequest r;
    // The block options append in the order they are met, which fixes the order in the image. For
    // options that set a single field the last one given wins.
    _read_options(argc, argv, nullptr, [&](const std::string& opt, const OptionValue& value) {
        if (opt == "-o" || opt == "--output") {
            r.out = value();
        } else if (opt == "--firmware") {
            r.blocks.push_back(_image_block(BirdFile::BLOCK_FIRMWARE, value(), "--firmware"));
        } else if (opt == "--loader") {
            r.blocks.push_back(_image_block(BirdFile::BLOCK_LOADER, value(), "--loader"));
        } else if (opt == "--serial-offsets") {
            r.blocks.push_back(_serial_offsets_block(value()));
        } else if (opt == "--start-address") {
            Block b;
            b.type = BirdFile::BLOCK_START_ADDRESS;
            _put32(b.data, uint32_t(_number(value(), "--start-address", 0xFFFFFFFF)));
            r.blocks.push_back(b);
        } else if (opt == "--raw-block") {
            r.blocks.push_back(_raw_block(value()));
        } else if (opt == "--build") {
            // Goes through a number and back, so the descriptor holds plain decimal digits however
            // the value was typed: 0x4D2 is stored as "1234".
            r.build = std::to_string(_number(value(), "--build", 0xFFFFFFFF));
        } else if (opt == "--version") {
            r.version = value();
        } else if (opt == "--serial") {
            r.serial = _serial_text(value());
        } else if (opt == "--model") {
            r.model = value();
        } else if (opt == "--no-descriptor") {
            r.descriptor = false;
        } else if (opt == "--encode") {
            r.encode = _encode_words(value());
        } else if (opt == "--signature") {
            r.signature = value();
            if (r.signature.size() != 4)
                _fail("--signature wants exactly four characters");
        } else if (opt == "--format-version") {
            r.formatVersion = uint16_t(_number(value(), "--format-version", 0xFFFF));
        } else if (opt == "--block-count") {
            r.blockCount = uint32_t(_number(value(), "--block-count", 0xFFFFFFFF));
        } else if (opt == "--block-length") {
            const std::string v = value();
            const size_t eq = v.find('=');
            if (eq == std::string::npos)
                _fail("--block-length wants I=L");
            r.lengths.emplace_back(uint32_t(_number(v.substr(0, eq), "I", 0xFFFFFFFF)),
                                   uint32_t(_number(v.substr(eq + 1), "L", 0xFFFFFFFF)));
        } else if (opt == "--checksum") {
            r.checksum = uint32_t(_number(value(), "--checksum", 0xFFFFFFFF));
        } else if (opt == "--no-checksum") {
            r.withChecksum = false;
        } else if (opt == "--truncate") {
            r.truncate = _number(value(), "--truncate", UINT64_MAX);
        } else if (opt == "--level") {
            r.level = int(_number(value(), "--level", 9));
        } else {
            // Tells _read_options that the argument is unknown. As no image pointer is passed,
            // that ends the process.
            return false;
        }
        return true;
    });
    if (r.out.empty())
        _fail("pack needs -o OUT (see birdtool --help)");
    return r;
}

// The descriptor goes first; firmware blocks are encoded against the chip's words when asked.
void _prepare_blocks(PackRequest& r) {
    if (r.descriptor) {
        Block d;
        d.type = BirdFile::BLOCK_DESCRIPTOR;
        // The spaces are the padding of the four fields, so they must be in place before _field
        // copies over them. A field whose option was not given stays blank, except the serial
        // number, which defaults to zeros.
        d.data.assign(BirdFile::DESCRIPTOR_SIZE, ' ');
        _field(d.data, 0, r.build, "--build");
        _field(d.data, 16, r.version, "--version");
        _field(d.data, 32, r.serial, "--serial");
        _field(d.data, 48, r.model, "--model");
        // Inserting in front moves every other block up by one, so with a descriptor
        // --block-length 0=L means the descriptor and 1=L the first block from the command line.
        r.blocks.insert(r.blocks.begin(), d);
    }
    // The test is on the block type, so a --raw-block of the firmware type is encoded as well.
    // Loader blocks and the rest stay plain.
    if (r.encode)
        for (Block& b : r.blocks)
            if (b.type == BirdFile::BLOCK_FIRMWARE)
                _encode(b.data, r.encode->data());
    // an encoded image is for the LPC bootloader, whose recovery stops at an end marker: a
    // firmware block of an address and 4 bytes
    const Block* last = nullptr;
    // Keeps a pointer into r.blocks, which holds only because no block is added or removed from
    // here on. Eight bytes are the address and the four data bytes; encoding does not change a
    // block's size, so the check works after it too.
    for (const Block& b : r.blocks)
        if (b.type == BirdFile::BLOCK_FIRMWARE)
            last = &b;
    if (r.encode && last && last->data.size() != 8)
        std::fprintf(stderr, "birdtool: warning: the last firmware block is not an end marker "
                             "(--firmware FILE@ADDR with a 4-byte FILE); a recovery writes the "
                             "blocks but cannot tell where the image ends\n");
}

// Block count, blocks and checksum word, with the declared numbers the request overrides.
std::vector<uint8_t> _payload(const PackRequest& r) {
    // The payload is built in file order because the CRC at the end covers what has been appended
    // so far, including a false count or length. An image with such a fault still carries a
    // matching checksum unless that is overridden as well.
    std::vector<uint8_t> payload;
    _put32(payload, r.blockCount.value_or(uint32_t(r.blocks.size())));
    for (size_t i = 0; i < r.blocks.size(); ++i) {
        const Block& b = r.blocks[i];
        // The flags take the top three bits, so flags 1 adds 0x20 to the type and flags 7 adds
        // 0xE0.
        payload.push_back(uint8_t((b.type & BIRD_FILE_TYPE_MASK) | (b.flags << 5)));
        uint32_t length = uint32_t(b.data.size());
        // Only the declared number changes; the data below is appended in full. The loop does not
        // stop at a match, so the last of several lengths for one block counts.
        for (const auto& [index, l] : r.lengths)
            if (index == i)
                length = l;
        _put32(payload, length);
        payload.insert(payload.end(), b.data.begin(), b.data.end());
    }
    // An index past the last block would have matched nothing above, so it is refused here instead
    // of giving an image without the requested fault. With two blocks the valid indexes are 0 and
    // 1.
    for (const auto& [index, l] : r.lengths)
        if (index >= r.blocks.size())
            _fail("--block-length names block " + std::to_string(index) + " of " +
                  std::to_string(r.blocks.size()));
    // The CRC is worked out as the argument, before _put32 appends to the payload, so the word
    // does not cover itself.
    if (r.withChecksum)
        _put32(payload,
               r.checksum.value_or(uint32_t(crc32(0L, payload.data(), uInt(payload.size())))));
    return payload;
}

std::vector<uint8_t> _compress(const std::vector<uint8_t>& payload, int level) {
    // compressBound gives the largest size the result can have. compress2 takes it as the room
    // available and replaces it with the bytes really used, to which the buffer is then cut.
    uLongf compressedSize = compressBound(uLong(payload.size()));
    std::vector<uint8_t> compressed(compressedSize);
    if (compress2(compressed.data(), &compressedSize, payload.data(), uLong(payload.size()),
                  level) != Z_OK)
        _fail("compression failed");
    compressed.resize(compressedSize);
    // Only a warning: the image is still written, so an oversized one can be made on purpose for
    // tests.
    if (uint64_t(payload.size()) > BIRD_PAYLOAD_MAX)
        std::fprintf(stderr,
                     "birdtool: warning: the payload inflates to %zu bytes, more than the %u "
                     "that loaders accept; such an image cannot be loaded\n",
                     payload.size(), unsigned(BIRD_PAYLOAD_MAX));
    return compressed;
}

// Signature, format version and the compressed payload, cut short when asked.
void _write_image(const PackRequest& r, const std::vector<uint8_t>& compressed) {
    // The header stays outside the compressed stream: four signature bytes, then the version with
    // its high byte first, so 0x0101 is written as 01 01.
    std::vector<uint8_t> file(r.signature.begin(), r.signature.end());
    file.push_back(uint8_t(r.formatVersion >> 8));
    file.push_back(uint8_t(r.formatVersion));
    file.insert(file.end(), compressed.begin(), compressed.end());
    // Counts from the start of the file, header included: 4 leaves just the signature and 0 an
    // empty file. A number beyond the end changes nothing.
    if (r.truncate && *r.truncate < file.size())
        file.resize(size_t(*r.truncate));
    std::ofstream o(r.out, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    // Closing flushes what is still buffered, so it has to come before the test; a full disk may
    // show only now. A failed open is caught by the same test, as the stream stays in its failed
    // state.
    o.close();
    if (!o)
        _fail("cannot write '" + r.out + "'");
}

int _pack(int argc, char** argv) {
    // Not const, because _prepare_blocks changes the blocks in place. It must run before _payload,
    // which only lays out what it finds.
    PackRequest request = _read_pack_request(argc, argv);
    _prepare_blocks(request);
    _write_image(request, _compress(_payload(request), request.level));
    return 0;
}

const char* _type_name(uint8_t type) {
    switch (type) {
    case BirdFile::BLOCK_LOADER:
        return "loader";
    case BirdFile::BLOCK_FIRMWARE:
        return "firmware";
    case BirdFile::BLOCK_SERIAL_OFFSETS:
        return "serial-offsets";
    case BirdFile::BLOCK_DESCRIPTOR:
        return "descriptor";
    case BirdFile::BLOCK_START_ADDRESS:
        return "start-address";
    default:
        return "other";
    }
}

std::string _printable(const uint8_t* p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += (p[i] >= 0x20 && p[i] < 0x7F) ? char(p[i]) : '.';
    return s;
}

int _show(int argc, char** argv) {
    std::string path;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-v" || a == "--verbose") {
            // The log goes to standard error, which keeps the listing on standard output free of
            // it.
            Log::SetOutput(stderr);
            Log::ActivatePackage(0x00000008);
        } else if (path.empty() && (a.empty() || a[0] != '-')) {
            path = a;
        } else {
            _fail("show takes [-v] FILE (see birdtool --help)");
        }
    }
    if (path.empty())
        _fail("show needs a FILE (see birdtool --help)");

    // the header and the size first: nothing is read whole that cannot be an image
    const std::string problem = BirdFile::CheckFile(path.c_str());
    if (!problem.empty()) {
        std::fprintf(stderr, "birdtool: %s: %s\n", TerminalSafe(path).c_str(), problem.c_str());
        return 1;
    }
    BirdFile bird;
    bird.filePath = path;
    if (!bird.Load()) {
        std::fprintf(stderr, "birdtool: %s: cannot load (%s)\n", TerminalSafe(path).c_str(),
                     bird.loadProblem.c_str());
        return 1;
    }
    // Takes the signature word apart again, highest byte first, so 0x62697264 is shown as "bird".
    const uint8_t sig[4] = {uint8_t(bird.signature >> 24), uint8_t(bird.signature >> 16),
                            uint8_t(bird.signature >> 8), uint8_t(bird.signature)};
    std::printf("file:            %s\n", TerminalSafe(path).c_str());
    std::printf("signature:       \"%s\" (0x%08X)\n", _printable(sig, 4).c_str(), bird.signature);
    std::printf("format version:  0x%04X\n", bird.formatVersion);
    std::printf("payload:         %u bytes\n", bird.payloadSize);

    // scan again for its verdict (Load only logs it)
    const uint32_t packages = Log::package_bitmask; // the load already logged the scan
    // Mutes the log for the second scan, so with -v its messages do not appear twice, and puts the
    // previous setting back afterwards.
    Log::package_bitmask = 0;
    const bool scanned = bird.ScanBlocks(bird.payload.get(), bird.payloadSize);
    Log::package_bitmask = packages;
    // The count the file claims is the payload's first word. It is printed beside the number of
    // blocks found, since the two differ in an image packed with a false --block-count. A payload
    // shorter than four bytes has no such word and shows 0.
    const uint32_t declared = bird.payloadSize >= 4 ? GetInt(bird.payload.get()) : 0;
    std::printf("blocks:          %u (declared %u)\n", bird.blockCount, declared);
    // The size test also protects the subtraction, which would wrap around for a payload shorter
    // than the checksum word. The CRC covers everything before the last four bytes, as _payload
    // computes it. A mismatch is only printed and does not change the exit status.
    const bool crcOk = bird.payloadSize >= 4 &&
                       crc32(0L, bird.payload.get(), bird.payloadSize - 4) == bird.fileChecksum;
    std::printf("checksum:        0x%08X (%s)\n", bird.fileChecksum,
                crcOk ? "CRC-32 matches" : "not the CRC-32 of the payload");
    std::printf("  #  type                flags  length      address\n");
    for (size_t i = 0; i < bird.blocks.size(); ++i) {
        const BirdBlock& b = bird.blocks[i];
        char address[16] = "-";
        // Only these two types begin with a load address, and a block too short to hold one keeps
        // the "-".
        if ((b.type == BirdFile::BLOCK_LOADER || b.type == BirdFile::BLOCK_FIRMWARE) &&
            b.length >= 4)
            std::snprintf(address, sizeof address, "0x%08X", b.address);
        std::printf("%3zu  %2u %-16s %5u  %-10u  %s\n", i, b.type, _type_name(b.type), b.flags,
                    b.length, address);
    }
    const auto descriptors = bird.FindBlocks(BirdFile::BLOCK_DESCRIPTOR);
    // The length is tested because the lines below read all 64 bytes of the four fields, and a raw
    // block of this type may be shorter. Each value is shown twice, as the raw field in brackets
    // and as the loader reads it.
    if (!descriptors.empty() && descriptors[0].length >= BirdFile::DESCRIPTOR_SIZE) {
        const uint8_t* d = descriptors[0].content;
        std::printf("descriptor:\n");
        std::printf("  build:         [%s] = %u\n", _printable(d, 16).c_str(), bird.GetBuild());
        std::printf("  version:       [%s] = %s\n", _printable(d + 16, 16).c_str(),
                    TerminalSafe(bird.GetVersion()).c_str());
        std::printf("  serial number: [%s] = %08X\n", _printable(d + 32, 16).c_str(),
                    bird.GetSerialNumber());
        std::printf("  model:         [%s]\n", _printable(d + 48, 16).c_str());
    } else {
        std::printf("descriptor:      none\n");
    }
    if (bird.hasSerialNumberBlock)
        std::printf("serial offsets:  number at 0x%08X, string at 0x%08X\n",
                    bird.serialNumberOffset, bird.descriptorOffset);
    const auto starts = bird.FindBlocks(BirdFile::BLOCK_START_ADDRESS);
    if (!starts.empty() && starts[0].length >= 4)
        std::printf("start address:   0x%08X\n", GetInt(starts[0].content));

    // The verdict of the scan comes last, so a malformed image is still listed as far as it could
    // be read before the command returns 1.
    int status = 0;
    if (!scanned) {
        std::fprintf(stderr,
                     "birdtool: %s: block list does not match the payload (declared "
                     "count, a block running past the end, or trailing bytes)\n",
                     TerminalSafe(path).c_str());
        status = 1;
    }
    return status;
}

// ---- signing ---------------------------------------------------------------------------

std::string _read_text(const std::string& path, const char* what) {
    std::string why;
    std::optional<std::string> text = WholeFile_Read(path, why);
    if (!text)
        _fail(std::string("cannot read ") + what + " '" + path + "': " + why);
    return std::move(*text);
}

// One line from fd: without its newline, nothing at end of input.
std::optional<std::string> _read_line(int fd) {
    std::string line;
    // Reads one byte at a time so that nothing behind the newline is taken from the descriptor.
    // Buffered reading would swallow the following line of a pipe, which a later call could then
    // not get.
    char c;
    ssize_t n;
    while ((n = ::read(fd, &c, 1)) == 1 && c != '\n')
        line += c;
    // An empty line is a valid answer and returns "", while end of input with nothing read returns
    // nothing. A last line without a newline still counts. _password relies on the difference to
    // tell a missing password from an empty one.
    if (n < 0 || (n == 0 && line.empty()))
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// Asks on the terminal with echo off; from a pipe takes the next line as it is.
std::optional<std::string> _ask(const char* prompt) {
    // Without a terminal there is no echo to switch off and nobody to prompt, so neither is done.
    if (!isatty(STDIN_FILENO))
        return _read_line(STDIN_FILENO);
    // The prompt goes to standard error, which leaves standard output to the command's own result.
    std::fprintf(stderr, "%s", prompt);
    termios old{};
    const bool tty = tcgetattr(STDIN_FILENO, &old) == 0;
    if (tty) {
        termios quiet = old;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        // TCSAFLUSH also throws away input typed before the prompt, so stray keys do not become
        // part of the password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    auto line = _read_line(STDIN_FILENO);
    if (tty)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // With echo off the user's Enter does not move the cursor, so the line is ended here.
    std::fprintf(stderr, "\n");
    return line;
}

std::string _password(const std::string& file, bool twice) {
    std::optional<std::string> pw;
    if (!file.empty()) {
        std::string text = _read_text(file, "password file");
        // Takes the first line only, so the newline that editors leave at the end does not count
        // as part of the password. Without any line end find_first_of returns npos and substr
        // takes the whole text.
        pw = text.substr(0, text.find_first_of("\r\n"));
    } else {
        pw = _ask("Password: ");
        // The second question guards against a typing mistake that cannot be seen on the terminal.
        // Piped input is asked for one line only, and a password file for none.
        if (pw && twice && isatty(STDIN_FILENO)) {
            auto again = _ask("Password (one more time): ");
            if (!again || *again != *pw)
                _fail("the passwords do not match");
        }
    }
    if (!pw)
        _fail("no password given (use --unprotected for a key without one)");
    if (pw->empty())
        _fail("empty password (use --unprotected for a key without one)");
    return *pw;
}

// A file beside its final name, written whole and flushed, that becomes the final name only
// when asked: a key pair is put in place only once both of its files are written.
class PendingFile {
  public:
    // A secret file gets mode 0600 whatever the umask; others 0666 less the umask.
    PendingFile(std::string target, bool secret) : target_(std::move(target)), secret_(secret) {}
    // Removes a temporary file that was written but not put in place. An empty temp_ means there
    // is nothing to remove, either because none was created or because Commit has finished.
    ~PendingFile() {
        if (!temp_.empty())
            ::unlink(temp_.c_str());
    }
    // Not copyable, because two objects with the same temp_ would both remove the file, one
    // perhaps while the other still needs it.
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Writes text to a new temporary file in the target's directory; "" or the reason.
    std::string Write(const std::string& text) {
        // Lies beside the target because rename and link work only within one file system. The
        // process number keeps runs at the same time apart, for example "key.sec.tmp.4711".
        temp_ = target_ + ".tmp." + std::to_string(::getpid());
        const int fd =
            ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, secret_ ? 0600 : 0666);
        // O_EXCL makes the open fail when the name already exists. temp_ is cleared so that the
        // destructor does not delete a file this object did not create.
        if (fd < 0) {
            const std::string why = std::strerror(errno);
            temp_.clear();
            return "cannot create '" + target_ + "': " + why;
        }
        if (secret_)
            fchmod(fd, 0600);
        // A short write counts as a failure. The fsync puts the content on disk before Commit
        // gives it the final name.
        const bool ok =
            ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
        // Saved before close, which may itself change errno. close stands first in the condition
        // below so that the descriptor is closed even when the write failed.
        const std::string why = std::strerror(errno);
        if (::close(fd) != 0 || !ok)
            return "cannot write '" + target_ + "': " + why;
        return "";
    }
    // Puts the file in place: over an existing file with replace, else only where none is
    // (link fails on an existing name). "" or the reason.
    std::string Commit(bool replace) {
        const bool ok = replace ? ::rename(temp_.c_str(), target_.c_str()) == 0
                                : ::link(temp_.c_str(), target_.c_str()) == 0;
        // temp_ is kept on failure, so the destructor still removes the temporary file.
        if (!ok)
            return "cannot write '" + target_ + "': " + std::strerror(errno) +
                   (errno == EEXIST ? " (use --force to replace it)" : "");
        // link leaves the file with two names, of which the temporary one has to go; rename has
        // already moved it. Clearing temp_ afterwards tells the destructor that nothing is left to
        // do.
        if (!replace)
            ::unlink(temp_.c_str());
        temp_.clear();
        return "";
    }

  private:
    std::string target_;
    bool secret_;
    std::string temp_;
};

// Writes the key pair so that a failure leaves what was there before: both files go to
// temporary files first; the secret key is put in place, then the public key, and when the
// public key cannot be put in place the old secret key comes back (or the new one goes).
std::string _put_key_pair(const std::string& sec, const std::string& secretText,
                          const std::string& pub, const std::string& publicText, bool force) {
    // Both objects live until this function returns, so each early return also removes the
    // temporary files. That is why problems are returned as text and not passed to _fail here.
    PendingFile secret(sec, true), pubFile(pub, false);
    std::string problem = secret.Write(secretText);
    if (problem.empty())
        problem = pubFile.Write(publicText);
    if (!problem.empty())
        return problem;
    // the old secret key, kept under a second name until the public key is in place
    const std::string backup = sec + ".old." + std::to_string(::getpid());
    // A hard link keeps the old key's content reachable after Commit renames the new file over its
    // name. It is made only with force, since without it Commit refuses to touch an existing file.
    const bool hadSecret = force && ::link(sec.c_str(), backup.c_str()) == 0;
    problem = secret.Commit(force);
    if (problem.empty()) {
        problem = pubFile.Commit(force);
        if (!problem.empty()) {
            // At this point sec names the new key. Renaming the backup over it brings the old one
            // back in a single step; where there was no old key, removing the new one restores
            // that state.
            if (hadSecret)
                ::rename(backup.c_str(), sec.c_str());
            else
                ::unlink(sec.c_str());
        }
    }
    // Drops the second name of the old key after success, or when the new secret key could not be
    // put in place. After a restore the backup has already been renamed and this call finds
    // nothing.
    if (hadSecret)
        ::unlink(backup.c_str());
    return problem;
}

// Writes the key pair so that a failure leaves what was there before: both files go to
// temporary files first; the secret key is put in place, then the public key, and when the
// public key cannot be put in place the old secret key comes back (or the new one goes).
void _write_key_pair(const std::string& sec, const std::string& secretText, const std::string& pub,
                     const std::string& publicText, bool force) {
    // Checks both names up front so that the message can name the file before anything is written.
    // A file that appears after this check is still kept, because Commit then uses link, which
    // fails on an existing name.
    if (!force)
        for (const std::string& path : {sec, pub})
            if (::access(path.c_str(), F_OK) == 0)
                _fail("'" + path + "' exists (use --force to replace it)");
    const std::string problem = _put_key_pair(sec, secretText, pub, publicText, force);
    if (!problem.empty())
        _fail(problem + "; no key was changed");
}

int _keygen(int argc, char** argv) {
    std::string pub, sec, passwordFile;
    bool unprotected = false, force = false;
    _read_options(argc, argv, nullptr, [&](const std::string& opt, const OptionValue& value) {
        if (opt == "-p")
            pub = value();
        else if (opt == "-s")
            sec = value();
        else if (opt == "--unprotected")
            unprotected = true;
        else if (opt == "--password-file")
            passwordFile = value();
        else if (opt == "--force" || opt == "-f")
            force = true;
        else
            return false;
        return true;
    });
    // All option checks come before the password question, so a wrong call does not first ask the
    // user to type one.
    if (pub.empty() || sec.empty())
        _fail("keygen needs -p PUB and -s SEC (see birdtool --help)");
    if (unprotected && !passwordFile.empty())
        _fail("--unprotected and --password-file exclude each other");
    if (!Minisign_Init())
        _fail("libsodium cannot start");
    // Stays empty for an unprotected key; _password refuses an empty text, so "no password" and
    // "empty password" cannot be confused further down.
    std::optional<std::string> password;
    if (!unprotected)
        password = _password(passwordFile, true);
    MinisignPublicKey publicKey;
    MinisignSecretKey secretKey;
    Minisign_GenerateKey(publicKey, secretKey);
    const std::string secretText = Minisign_FormatSecretKey(secretKey, password);
    // An empty text is how the formatter reports failure. It has to be caught before writing, or a
    // useless secret key file would be put in place.
    if (secretText.empty())
        _fail("the key derivation failed");
    _write_key_pair(sec, secretText, pub, Minisign_FormatPublicKey(publicKey), force);
    std::printf("key %s: public key in %s, %s secret key in %s\n",
                Minisign_KeyIdText(publicKey.keyId).c_str(), pub.c_str(),
                unprotected ? "unprotected" : "password-protected", sec.c_str());
    return 0;
}

// The image file's bytes and the image loaded from exactly those bytes.
BirdFile _load_image(const std::string& path, std::vector<uint8_t>& bytes) {
    const std::string problem = BirdFile::CheckFile(path.c_str());
    if (!problem.empty())
        _fail(path + ": " + problem);
    // Reads the file once into the caller's buffer and parses that buffer. Signing and checking
    // use the same bytes, so a file replaced in the meantime cannot make the descriptor and the
    // signed content differ.
    bytes = _read_file(path, BirdFile::MaxFileSize());
    BirdFile image;
    image.filePath = path;
    if (!image.LoadBytes(bytes.data(), bytes.size()))
        _fail(path + ": not a loadable BIRD image (" + image.loadProblem + ")");
    return image;
}

int _sign(int argc, char** argv) {
    std::string sec, passwordFile, sigPath, extra, image;
    _read_options(argc, argv, &image, [&](const std::string& opt, const OptionValue& value) {
        if (opt == "-s")
            sec = value();
        else if (opt == "--password-file")
            passwordFile = value();
        else if (opt == "-x")
            sigPath = value();
        else if (opt == "-t")
            extra = value();
        else
            return false;
        return true;
    });
    if (sec.empty() || image.empty())
        _fail("sign needs -s SEC and an IMAGE (see birdtool --help)");
    // The trusted comment is a single line of the signature file, so a line break in the extra
    // tokens would damage its format.
    if (extra.find_first_of("\r\n") != std::string::npos)
        _fail("-t takes one line");
    if (sigPath.empty())
        sigPath = FirmwareSignature_PathFor(image);
    if (!Minisign_Init())
        _fail("libsodium cannot start");

    std::vector<uint8_t> bytes;
    const BirdFile bird = _load_image(image, bytes);
    // verify wants a trusted comment that names the image's build and model, so an image without
    // them, for example one packed with --no-descriptor, is refused before the secret key is read.
    if (bird.GetBuild() == 0 || FirmwareSignature_Model(bird).empty())
        _fail(image + ": names no build or no model in its descriptor; nothing to sign for");

    std::string why;
    const std::string secretText = _read_text(sec, "secret key");
    // The password is handed over as a function, so nothing is asked unless the parser calls it.
    // It is asked for once only, since a mistyped password for an existing key does no lasting
    // harm.
    auto key = Minisign_ParseSecretKey(
        secretText, [&]() -> std::optional<std::string> { return _password(passwordFile, false); },
        why);
    if (!key)
        _fail(sec + ": " + why);
    std::string comment = FirmwareSignature_Comment(bird);
    // The extra tokens go behind the ones derived from the image, separated by a space: "-t
    // site=3" gives "build=3412 version=3.1.4 model=VC-DAQ8 site=3".
    if (!extra.empty())
        comment += " " + extra;
    std::string signature;
    if (!Minisign_Sign(*key, bytes.data(), bytes.size(), comment, signature))
        _fail("cannot sign with that trusted comment");
    if (AtomicFile_Replace(sigPath.c_str(), signature.data(), signature.size()) != tErrNone)
        _fail("cannot write '" + sigPath + "': " + std::strerror(errno));
    std::printf("%s: signed with key %s (%s) in %s\n", image.c_str(),
                Minisign_KeyIdText(key->keyId).c_str(), TerminalSafe(comment).c_str(),
                sigPath.c_str());
    return 0;
}

int _verify(int argc, char** argv) {
    std::vector<std::string> pubs;
    std::string sigPath, image;
    _read_options(argc, argv, &image, [&](const std::string& opt, const OptionValue& value) {
        // -p may be repeated, and each use adds a key; for -x the last one given counts.
        if (opt == "-p")
            pubs.push_back(value());
        else if (opt == "-x")
            sigPath = value();
        else
            return false;
        return true;
    });
    if (pubs.empty() || image.empty())
        _fail("verify needs -p PUB and an IMAGE (see birdtool --help)");
    if (sigPath.empty())
        sigPath = FirmwareSignature_PathFor(image);
    if (!Minisign_Init())
        _fail("libsodium cannot start");

    // Every key file must parse, even when an earlier key would have matched. The path is stored
    // with the key as its name.
    std::vector<TrustedKey> keys;
    for (const std::string& p : pubs) {
        std::string why;
        auto key = Minisign_ParsePublicKey(_read_text(p, "public key"), why);
        if (!key)
            _fail(p + ": not a public key: " + why);
        keys.push_back({p, *key, ""});
    }
    std::vector<uint8_t> bytes;
    const BirdFile bird = _load_image(image, bytes);
    const std::string signature = _read_text(sigPath, "signature");
    std::string reason, signer;
    // Gets the raw bytes together with the image parsed from them, so the signature and what its
    // trusted comment says about the image are checked in one place. Any result other than Trusted
    // is a failure, which keeps results added later on the refusing side.
    if (FirmwareSignature_Check(keys, bytes.data(), bytes.size(), signature, bird, reason,
                                &signer) != FirmwareSignatureCheck::Trusted) {
        std::fprintf(stderr, "birdtool: %s: %s (%s)\n", image.c_str(), reason.c_str(),
                     sigPath.c_str());
        return 1;
    }
    std::printf("%s: good signature by %s, build %u, model %s\n", image.c_str(), signer.c_str(),
                bird.GetBuild(), TerminalSafe(FirmwareSignature_Model(bird)).c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The argc test lets a call without arguments end in the usage text at the bottom instead of
    // reading a null argument.
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::fputs(HELP, stdout);
        return 0;
    }
    if (cmd == "pack")
        return _pack(argc, argv);
    if (cmd == "show")
        return _show(argc, argv);
    if (cmd == "keygen")
        return _keygen(argc, argv);
    if (cmd == "sign")
        return _sign(argc, argv);
    if (cmd == "verify")
        return _verify(argc, argv);
    // No command or an unknown one: the same text as --help, but on standard error and with status
    // 1, so a script does not take it for a success.
    std::fputs(HELP, stderr);
    return 1;
}
