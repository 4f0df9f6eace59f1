// The image gate: what an image must be before any byte of it goes to a device, for each use.
// Images are made with birdtool, loaded the lenient way (Load keeps damaged images), then
// judged.

#include "BirdFile.h"
#include "ImageGate.h"
#include "store_test_util.h"

#include <gtest/gtest.h>

using namespace storetest;
using vctest::TempDir;

namespace {

// One row of the table. packArgs is a birdtool command line with placeholders, because the real
// input paths exist only once the test has its temporary directory.
struct GateCase {
    const char* why;
    std::vector<std::string> packArgs; // LDR and FW stand for a loader and a firmware input
    ImageUse use;
    const char* reason; // "" : accepted; else a part of the reason
};

TEST(ImageGate, JudgesTheBlockListAndWhatTheUseNeeds) {
    // The reasons number blocks from 1 in input order, so with LDR and FW the firmware is block 2.
    // The digit before the colon in --raw-block is the block type: the reasons show 0 judged as a
    // loader and 1 as firmware. The same content can pass for one use and fail for another: an END
    // block followed by firmware is fine for Update, while RecoveryLpc refuses firmware after it.
    const GateCase cases[] = {
        {"a whole update image", {"--loader", "LDR", "--firmware", "FW"}, ImageUse::Update, ""},
        {"firmware alone is enough for an update", {"--firmware", "FW"}, ImageUse::Update, ""},
        {"a loader image for the i.MX ROM", {"--loader", "LDR"}, ImageUse::RecoveryLoader, ""},
        {"an LPC recovery image", {"--firmware", "FW"}, ImageUse::RecoveryLpc, ""},
        {"a block runs past the payload",
         {"--loader", "LDR", "--firmware", "FW", "--block-length", "2=5000"},
         ImageUse::Update,
         "block 2 declares 5000 data bytes, more than the"},
        {"declared count too high",
         {"--firmware", "FW", "--block-count", "3"},
         ImageUse::Update,
         "2 blocks found, 3 declared"},
        {"declared count too low",
         {"--firmware", "FW", "--block-count", "1"},
         ImageUse::RecoveryImx,
         "2 blocks found, 1 declared"},
        {"no checksum word",
         {"--firmware", "FW", "--no-checksum"},
         ImageUse::Update,
         "the payload ends without its checksum word"},
        {"bytes left over: the last block swallows part of the checksum word",
         {"--raw-block", "9:TAIL", "--block-length", "1=8"},
         ImageUse::Update,
         "3 bytes left over after the blocks, not a 4-byte checksum word"},
        {"an update image without firmware",
         {"--loader", "LDR"},
         ImageUse::Update,
         "no firmware block for the update"},
        {"an i.MX recovery image without firmware",
         {"--loader", "LDR"},
         ImageUse::RecoveryImx,
         "no firmware block for the i.MX recovery"},
        {"a loader image without a loader",
         {"--firmware", "FW"},
         ImageUse::RecoveryLoader,
         "no loader block for the recovery loader"},
        {"a firmware block too short for its address",
         {"--firmware", "FW", "--raw-block", "1:TINY"},
         ImageUse::Update,
         "block 2 (firmware) holds 2 bytes, less than its 4-byte address"},
        {"an LPC image whose end marker comes last",
         {"--firmware", "FW", "--firmware", "END"},
         ImageUse::RecoveryLpc,
         ""},
        {"an LPC image with firmware after its end marker",
         {"--firmware", "FW", "--firmware", "END", "--firmware", "FW"},
         ImageUse::RecoveryLpc,
         "firmware block 2 of 3 is an end marker (8 bytes) but more firmware blocks follow it"},
        {"an LPC image of its end marker alone",
         {"--firmware", "END"},
         ImageUse::RecoveryLpc,
         "the only firmware block is an end marker"},
        {"an update may hold an 8-byte firmware block anywhere",
         {"--firmware", "END", "--firmware", "FW"},
         ImageUse::Update,
         ""},
        {"a loader block too short for its address",
         {"--raw-block", "0:TINY", "--firmware", "FW"},
         ImageUse::RecoveryLpc,
         "block 1 (loader) holds 2 bytes"},
    };
    TempDir dir;
    // The input sizes decide the rows. Loader and firmware hold 1000 bytes together, so a block
    // that declares 5000 must run past the payload.
    writeBytes(dir.file("ldr.bin"), pattern(300, 1));
    writeBytes(dir.file("fw.bin"), pattern(700, 2));
    // Two bytes are fewer than the 4-byte address a loader or firmware block begins with.
    writeBytes(dir.file("tiny.bin"), pattern(2, 3));
    // Four data bytes behind the 4-byte address give the 8-byte block that the LPC rows expect to
    // be taken for an end marker.
    writeBytes(dir.file("end.bin"), pattern(4, 5));
    // Declaring these 7 bytes as 8 takes one byte of the 4-byte checksum word, which leaves the 3
    // bytes named in the reason.
    writeBytes(dir.file("tail.bin"), pattern(7, 4));
    int n = 0;
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> args;
        // LDR, FW and END must match the whole argument and become path@address. TINY and TAIL are
        // searched for inside it so that the type prefix survives: "1:TINY" becomes "1:" plus the
        // path of tiny.bin. Options and plain values pass through unchanged.
        for (const std::string& a : c.packArgs) {
            if (a == "LDR")
                args.push_back(dir.file("ldr.bin") + "@0x20000000");
            else if (a == "FW")
                args.push_back(dir.file("fw.bin") + "@0x10000");
            else if (a == "END")
                args.push_back(dir.file("end.bin") + "@0x0");
            else if (a.find("TINY") != std::string::npos)
                args.push_back(a.substr(0, a.find("TINY")) + dir.file("tiny.bin"));
            else if (a.find("TAIL") != std::string::npos)
                args.push_back(a.substr(0, a.find("TAIL")) + dir.file("tail.bin"));
            else
                args.push_back(a);
        }
        args.insert(args.begin(), {"--build", "12", "--model", "VC-DIO24"});
        // The counter gives each row its own file name, g1.bird, g2.bird and so on, so no row
        // loads the image of another.
        const std::string path = packImage(dir, "g" + std::to_string(++n) + ".bird", args);
        BirdFile image(path.c_str()); // the lenient load keeps every one of them
        const std::string reason = ImageGate_Check(image, c.use);
        // Acceptance needs an exact comparison: searching for an empty text succeeds in any
        // string, so find() would let a refusal pass as accepted.
        if (*c.reason == '\0')
            EXPECT_EQ(reason, "");
        else
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
}

// A default-constructed image has nothing loaded. The whole message is compared, and it is the
// same for both uses, so the empty payload is reported ahead of a missing firmware or loader
// block.
TEST(ImageGate, RefusesAnImageThatHoldsNothing) {
    const BirdFile empty;
    EXPECT_EQ(ImageGate_Check(empty, ImageUse::Update), "the image holds no payload");
    EXPECT_EQ(ImageGate_Check(empty, ImageUse::RecoveryLoader), "the image holds no payload");
}

} // namespace
