// birdtool through its real binary: what pack writes, show prints back; show's exit status
// judges the image; bad command lines are refused with a message.

#include "BirdFile.h"
#include "store_test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

using namespace storetest;
using vctest::TempDir;

namespace {

TEST(Birdtool, PackThenShowRoundTrip) {
    TempDir dir;
    // The show table below lists lengths four bytes above these file sizes: 300 becomes 304 and
    // 5000 becomes 5004.
    writeBytes(dir.file("loader.bin"), pattern(300));
    writeBytes(dir.file("app.bin"), pattern(5000));
    // The number after the slash is the block's flags, shown in the fourth column: 2 for the
    // loader, 1 for the firmware. The serial number goes in with lower-case letters and must come
    // back in upper case.
    const std::string image =
        packImage(dir, "1234.bird",
                  {"--build", "1234", "--version", "2.12.0", "--serial", "40f5849a", "--model",
                   "ABC12", "--loader", dir.file("loader.bin") + "@0x20000000/2", "--firmware",
                   dir.file("app.bin") + "@0x00010000/1", "--serial-offsets", "0x10100,0x10200",
                   "--start-address", "0x20000400"});

    const auto r = birdtool({"show", image});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The strings hold whole lines with their spacing and newline, so a change to show's column
    // layout fails here too. The block count is the descriptor plus the four blocks asked for
    // above.
    for (const char* line : {
             "signature:       \"bird\" (0x62697264)\n",
             "format version:  0x0101\n",
             "blocks:          5 (declared 5)\n",
             "(CRC-32 matches)\n",
             "  0   4 descriptor           0  64          -\n",
             "  1   0 loader               2  304         0x20000000\n",
             "  2   1 firmware             1  5004        0x00010000\n",
             "  3   2 serial-offsets       0  8           -\n",
             "  4   5 start-address        0  4           -\n",
             "  build:         [1234            ] = 1234\n",
             "  version:       [2.12.0          ] = 2.12.0\n",
             "  serial number: [40F5849A        ] = 40F5849A\n",
             "  model:         [ABC12           ]\n",
             "serial offsets:  number at 0x00010100, string at 0x00010200\n",
             "start address:   0x20000400\n",
         })
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\nin:\n" << r.out;

    // the library reads the same image the same way
    BirdFile bird(image.c_str());
    EXPECT_TRUE(BirdFile::VerifyFile(image.c_str()));
    EXPECT_EQ(bird.GetSerialNumber(), 0x40F5849Au);
    EXPECT_TRUE(bird.ValidateModel("ABC12"));
    // The first of the two --serial-offsets values is where the number goes; the second, 0x10200,
    // is for the string.
    EXPECT_EQ(bird.serialNumberOffset, 0x10100u);
}

TEST(Birdtool, ShowFailsForImagesThatDoNotVerifyOrLoad) {
    TempDir dir;
    writeBytes(dir.file("fw.bin"), pattern(100));
    writeBytes(dir.file("zeros.bin"), std::vector<uint8_t>(100000, 0));
    const std::string fw = dir.file("fw.bin") + "@0";
    // The first two rows break the header. "count" declares 3 blocks where the image has 2,
    // descriptor and firmware. "past" makes block 1, the firmware, claim 999 bytes though its file
    // has only 100. "six" keeps just the 6-byte header, so there is no compressed stream at all.
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* err;
    } rows[] = {
        {"upper", {"--signature", "BIRD"}, "header check failed"},
        {"v0100", {"--format-version", "0x0100"}, "header check failed"},
        {"count", {"--block-count", "3", "--firmware", fw}, "block list does not match"},
        {"past", {"--firmware", fw, "--block-length", "1=999"}, "block list does not match"},
        {"six", {"--truncate", "6"}, "cannot load (the payload does not inflate"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string image = packImage(dir, std::string(row.name) + ".bird", row.args);
        const auto r = birdtool({"show", image});
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
    }
    const auto missing = birdtool({"show", dir.file("none.bird")});
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_NE(missing.err.find(": no such file"), std::string::npos) << missing.err;

    // a payload that compresses far better than 8:1 shows like any other
    const auto zeros = birdtool(
        {"show", packImage(dir, "zeros.bird", {"--firmware", dir.file("zeros.bin") + "@0"})});
    EXPECT_EQ(zeros.exitStatus, 0) << zeros.err;
}

TEST(Birdtool, WarnsWhenThePayloadCannotBeLoaded) {
    TempDir dir;
    // 64 << 20 is 67108864, so the firmware alone is one byte over the limit, whatever the blocks
    // add.
    writeBytes(dir.file("zeros.bin"), std::vector<uint8_t>((64u << 20) + 1, 0));
    const auto r = birdtool({"pack", "-o", dir.file("z.bird"), "--level", "1", "--firmware",
                             dir.file("zeros.bin") + "@0"});
    // Pack only warns: it still writes the image and exits with 0. It is show, which has to load
    // the image, that fails.
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_NE(r.err.find("more than the 67108864 that loaders accept"), std::string::npos) << r.err;
    const auto show = birdtool({"show", dir.file("z.bird")});
    EXPECT_EQ(show.exitStatus, 1);
    EXPECT_NE(show.err.find("cannot load (the payload inflates past 64 MiB)"), std::string::npos)
        << show.err;

    // The counterpart: level 0 stores the data without compressing it, and a payload well under
    // the limit must bring no warning.
    writeBytes(dir.file("noise.bin"), pattern(100000));
    const auto quiet = birdtool({"pack", "-o", dir.file("n.bird"), "--level", "0", "--firmware",
                                 dir.file("noise.bin") + "@0"});
    EXPECT_EQ(quiet.exitStatus, 0);
    EXPECT_EQ(quiet.err, "");
}

TEST(Birdtool, RefusesBadCommandLines) {
    TempDir dir;
    // Some rows depend on counts. The model has 17 letters for a 16-character field, and "5=1"
    // names block 5 when the only block is the descriptor. The loader file "f" is never created,
    // so its row also shows that the flags are checked before the file is read. The bytes c2 9b
    // are the UTF-8 form of the control character U+009B, refused like a tab or newline.
    const struct {
        std::vector<std::string> args;
        const char* err;
    } rows[] = {
        {{}, "Usage:"},
        {{"frobnicate"}, "Usage:"},
        {{"pack"}, "pack needs -o OUT"},
        {{"pack", "-o"}, "needs a value"},
        {{"pack", "-o", dir.file("x"), "--bogus"}, "unknown option '--bogus'"},
        {{"pack", "-o", dir.file("x"), "--firmware", "nofile"}, "--firmware wants FILE@ADDR"},
        {{"pack", "-o", dir.file("x"), "--firmware", dir.file("nofile") + "@0"}, "cannot read"},
        {{"pack", "-o", dir.file("x"), "--loader", "f@0x1/8"}, "bad number for FLAGS"},
        {{"pack", "-o", dir.file("x"), "--build", "12x"}, "bad number for --build"},
        {{"pack", "-o", dir.file("x"), "--model", "ABCDEFGHIJKLMNOPQ"}, "longer than 16"},
        {{"pack", "-o", dir.file("x"), "--encode", "1,2,3"}, "four words"},
        {{"pack", "-o", dir.file("x"), "--signature", "bir"}, "exactly four"},
        {{"pack", "-o", dir.file("x"), "--block-length", "5=1"}, "names block 5 of 1"},
        {{"show"}, "show needs a FILE"},
        {{"pack", "-o", dir.file("x"), "--model", "VC\nbuild=4242"}, "--model holds control"},
        {{"pack", "-o", dir.file("x"), "--version", "1\x1b]0;t\x07"}, "'1\\x1b]0;t\\x07'"},
        {{"pack", "-o", dir.file("x"), "--model", "A\tB"}, "--model holds control"},
        {{"pack", "-o", dir.file("x"), "--model", "A\xc2\x9b"}, "--model holds control"},
    };
    for (const auto& row : rows) {
        const auto r = birdtool(row.args);
        EXPECT_EQ(r.exitStatus, 1) << row.err;
        EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
    }
    // Help that was asked for goes to standard output with status 0, unlike the usage text for a
    // bad command line, which goes to standard error with status 1.
    const auto help = birdtool({"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_NE(help.out.find("birdtool pack -o OUT"), std::string::npos);
}

// show and sign look at the header and the size before reading a file whole: a huge file is
// refused at once, with a small peak memory; each refusal says what the file is.
TEST(Birdtool, ShowAndSignCheckTheHeaderFirst) {
    TempDir dir;
    const std::string huge = dir.file("huge.bird");
    {
        FILE* f = std::fopen(huge.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("bird\x01\x01", f); // a good header: only the size gives it away
        // Closing flushes the six buffered bytes before the file is stretched to 1 GiB, 1073741824
        // bytes, the size the message must report.
        std::fclose(f);
        ASSERT_EQ(truncate(huge.c_str(), 1ll << 30), 0); // sparse
    }
    // Three bytes end inside the header, while the 100 bytes of the next file are long enough but
    // have the wrong signature, so the two reach different checks.
    writeBytes(dir.file("short.bird"), {'b', 'i', 'r'});
    writeBytes(dir.file("text.bird"), std::vector<uint8_t>(100, 'x'));
    const struct {
        std::string file;
        const char* err;
    } rows[] = {
        {huge, "not a BIRD image (1073741824 bytes, more than an image whose payload fits"},
        {dir.path(), "is a directory"},
        {dir.file("none.bird"), "no such file"},
        {dir.file("short.bird"), "not a BIRD image (shorter than its 6-byte header)"},
        {dir.file("text.bird"), "not a BIRD image (header check failed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        // The key file no.key is never created. The row's message must appear for sign all the
        // same, so sign has to judge the image even when its key cannot be read.
        for (const auto& args : {std::vector<std::string>{"show", row.file},
                                 {"sign", "-s", dir.file("no.key"), row.file}}) {
            // GNU time passes on the exit status of the program it runs and adds its report, with
            // the peak memory, to standard error. The test therefore needs /usr/bin/time to be
            // installed.
            std::vector<std::string> argv{"/usr/bin/time", "-v",
                                          vctest::binaryPath("tools/birdtool")};
            argv.insert(argv.end(), args.begin(), args.end());
            const auto r = vctest::runProcess(argv);
            EXPECT_EQ(r.exitStatus, 1) << args[0];
            EXPECT_NE(r.err.find(row.err), std::string::npos) << args[0] << ": " << r.err;
            const size_t at = r.err.find("Maximum resident set size (kbytes): ");
            ASSERT_NE(at, std::string::npos) << r.err;
            // 36 is the length of the label searched for above, trailing space included, so the
            // number starts right there and stol stops at the line's end. Change the label and
            // this offset together.
            const long peakKb = std::stol(r.err.substr(at + 36));
            // The limit is 32 MiB, far below the 1 GiB file, so reading that file whole would
            // exceed it.
            EXPECT_LT(peakKb, 32 * 1024) << args[0] << " read the file";
        }
    }
}

// Descriptor text from an image reaches the terminal only as visible escapes.
TEST(Birdtool, ShowWritesDescriptorTextAsVisibleEscapes) {
    TempDir dir;
    // The descriptor is four fields of 16 characters in a fixed order: build, version, serial
    // number, model. Each must be filled to its full width, or the fields after it shift.
    std::string descriptor = "42              ";
    std::string version("2.0\x1b]0;owned\x07"); // 13 bytes, the field's 16 padded with NULs
    version.resize(16, '\0');
    descriptor += version;
    descriptor += "00000000        ";
    // The literal has seven characters; the length 8 takes in its terminating NUL as well. Eight
    // spaces then complete the 16.
    descriptor += std::string("VC\x1b[2J\x9b", 8) + "        ";
    ASSERT_EQ(descriptor.size(), 64u);
    writeBytes(dir.file("d.bin"), std::vector<uint8_t>(descriptor.begin(), descriptor.end()));
    // Pack refuses control characters in --version and --model, so the text goes in as a raw block
    // of type 4, the descriptor's type, with pack's own descriptor left out.
    const std::string image =
        packImage(dir, "esc.bird", {"--no-descriptor", "--raw-block", "4:" + dir.file("d.bin")});
    const auto r = birdtool({"show", image});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
    // 0x9b is a one-byte control sequence introducer on 8-bit terminals, so filtering ESC alone
    // would not be enough.
    EXPECT_EQ(r.out.find('\x9b'), std::string::npos) << r.out;
    // The text must still be there in readable form: dropping the control characters silently
    // would pass the checks above but fail here.
    EXPECT_NE(r.out.find("= 2.0\\x1b]0;owned\\x07"), std::string::npos) << r.out;
}

} // namespace
