// Signed firmware end to end. With a trusted key, a signed build is downloaded with its
// signature, stored beside it and flashed into the simulated device; an image changed after
// signing, a signature by an untrusted key, a missing signature and a trusted comment naming
// another build are each refused before the device receives anything (its upgrade counters
// and flash stay as they were); --allow-unsigned flashes such an image with a warning, and
// without trusted keys images are flashed as before.
#include "firmware_image.h"
#include "process.h"
#include "simulator.h"
#include "update_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <random>
#include <stdexcept>

using namespace vctest;

namespace {

constexpr const char* kDevice = "1F00B001";
constexpr const char* kModel = "VC-DIO24"; // model 15

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

ProcessResult run(const std::vector<std::string>& argv) {
    ProcessResult r = runProcess(argv);
    if (r.exitStatus != 0)
        throw std::runtime_error(argv[0] + " " + argv[1] + ": " + r.err);
    return r;
}

// A loader block and a firmware block whose first bytes are the identity record the
// simulated device reports after its reboot; `salt` varies the bytes of the same build.
std::string makeImage(const TempDir& dir, uint32_t build, const std::string& version,
                      int salt = 0) {
    SeededBytes random(build * 31 + salt);
    const std::string tag = std::to_string(build) + "-" + std::to_string(salt);
    writeFile(dir.file(tag + ".ldr"), random.next(300));
    writeFile(dir.file(tag + ".fw"), identityRecord(build, version) + random.next(1200));
    const std::string image = dir.file(tag + "/" + std::to_string(build) + ".bird");
    runProcess({"mkdir", "-p", dir.file(tag)});
    packBird(image, {"--build", std::to_string(build), "--version", version, "--model", kModel,
                     "--serial", kDevice, "--loader", dir.file(tag + ".ldr") + "@0x20000000",
                     "--firmware", dir.file(tag + ".fw") + "@0x10000"});
    return image;
}

// The rows of the refusal table set themselves up through the fixture, so it is all public.
class Signed : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        sim_ = new Simulator(std::string("[device]\nserial = ") + kDevice +
                             "\naddress = 4\nmodel = 15\nfirmware = 2.11.0\nbuild = 3300\n"
                             "tcp = 0\nheartbeat_ms = 300\n");
        const std::string birdtool = binaryPath("tools/birdtool");
        // the vendor's key in the directory of trusted keys; a stranger's key; a key made by
        // minisign itself, trusted through --trusted-key
        runProcess({"mkdir", "-p", dir_->file("trusted"), dir_->file("none")});
        run({birdtool, "keygen", "-p", dir_->file("trusted/vendor.pub"), "-s",
             dir_->file("vendor.key"), "--unprotected"});
        run({birdtool, "keygen", "-p", dir_->file("stranger.pub"), "-s", dir_->file("stranger.key"),
             "--unprotected"});
        run({"minisign", "-G", "-W", "-p", dir_->file("ms.pub"), "-s", dir_->file("ms.key")});
    }
    static void TearDownTestSuite() {
        delete sim_;
        delete dir_;
    }

    // Signs with birdtool (the image's own trusted comment) or minisign (the comment given).
    static void sign(const std::string& image, const std::string& key) {
        run({binaryPath("tools/birdtool"), "sign", "-s", dir_->file(key), image});
    }
    static void minisignWith(const std::string& image, const std::string& comment) {
        run({"minisign", "-S", "-s", dir_->file("ms.key"), "-m", image, "-t", comment});
    }
    // Publishes the image as the device's current build (its .minisig goes along).
    void publish(const std::string& image, std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), {"--device", kDevice});
        ProcessResult r = server.publish(image, extra);
        ASSERT_EQ(r.exitStatus, 0) << r.err;
    }

    ProcessResult updater(std::vector<std::string> args, bool trusted = true) {
        std::vector<std::string> argv{binaryPath("Updater"),
                                      "-u",
                                      server.url(),
                                      "-i",
                                      home->path(),
                                      "-d",
                                      kDevice,
                                      "--trusted-keys-dir",
                                      dir_->file(trusted ? "trusted" : "none")};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions opts;
        opts.timeout = std::chrono::seconds(90);
        return runProcess(argv, opts);
    }
    std::string upgrade() { return sim_->control("upgrade " + std::string(kDevice)); }
    std::string runningBuild() {
        return field(sim_->control("info " + std::string(kDevice)), "build");
    }
    std::string stored(const std::string& name) const {
        return home->file("updater/" + std::string(kDevice) + "/" + name);
    }

    static TempDir* dir_;
    static Simulator* sim_;
    TempDir images;
    std::unique_ptr<TempDir> home = std::make_unique<TempDir>();
    UpdateServer server;
};

TempDir* Signed::dir_ = nullptr;
Simulator* Signed::sim_ = nullptr;

TEST_F(Signed, ASignedBuildIsDownloadedWithItsSignatureAndFlashed) {
    const std::string image = makeImage(images, 3412, "2.12.0");
    sign(image, "vendor.key");
    publish(image);

    ProcessResult r = updater({"-G", "-U"});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Build 3412 is signed by " + dir_->file("trusted/vendor.pub")))
        << r.out;
    EXPECT_TRUE(contains(r.out, "Image " + stored("3412.bird") + " is signed by")) << r.out;
    EXPECT_EQ(readFile(stored("3412.bird")), readFile(image));
    EXPECT_EQ(readFile(stored("3412.bird.minisig")), readFile(image + ".minisig"));
    EXPECT_EQ(runningBuild(), "3412");

    // the signature is not a build of its own in the local list
    r = updater({"-L"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_FALSE(contains(r.out, "minisig")) << r.out;

    // a signature made by minisign, for a file given with -f, trusted through --trusted-key
    const std::string other = makeImage(images, 3413, "2.12.1");
    minisignWith(other, "build=3413 version=2.12.1 model=VC-DIO24");
    r = updater({"-U", "-f", other, "--trusted-key", dir_->file("ms.pub")});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Image " + other + " is signed by " + dir_->file("ms.pub")))
        << r.out;
    EXPECT_EQ(runningBuild(), "3413");
}

// Each row: an image and its signature as the row sets them up, then the commands; the
// device must not have been touched and the message must name the image and the reason.
TEST_F(Signed, ImagesWithoutATrustedSignatureAreRefusedBeforeTheDeviceSeesThem) {
    const struct Row {
        const char* name;
        std::function<std::vector<std::string>(Signed&)> setUp; // returns the Updater args
        const char* message;
        const char* kind; // of the --json error
    } rows[] = {
        {"changed after signing (store)",
         [](Signed& t) {
             const std::string image = makeImage(t.images, 3500, "2.13.0");
             sign(image, "vendor.key");
             t.publish(image);
             EXPECT_EQ(t.updater({"-G"}).exitStatus, 0);
             // someone with write access to the store swaps the image
             writeFile(t.stored("3500.bird"), readFile(makeImage(t.images, 3500, "2.13.0", 1)));
             return std::vector<std::string>{"-U", "-b", "3500"};
         },
         "refused: bad signature (the image is not the one that was signed)",
         "image-signature-invalid"},
        {"changed after signing (server)",
         [](Signed& t) {
             const std::string image = makeImage(t.images, 3501, "2.13.1");
             const std::string changed = makeImage(t.images, 3501, "2.13.1", 1);
             sign(image, "vendor.key");
             t.publish(changed, {"--signature", image + ".minisig"});
             return std::vector<std::string>{"-G"};
         },
         "Downloaded build 3501 refused: bad signature", "image-signature-invalid"},
        {"untrusted key",
         [](Signed& t) {
             const std::string image = makeImage(t.images, 3502, "2.13.2");
             sign(image, "stranger.key");
             return std::vector<std::string>{"-U", "-f", image};
         },
         "refused: signed by unknown key", "image-signature-invalid"},
        {"no signature",
         [](Signed& t) {
             t.publish(makeImage(t.images, 3503, "2.13.3"));
             return std::vector<std::string>{"-G", "-U"};
         },
         "3503.bird refused: no signature", "image-unsigned"},
        {"comment names another build",
         [](Signed& t) {
             const std::string image = makeImage(t.images, 3504, "2.13.4");
             minisignWith(image, "build=3300 version=2.11.0 model=VC-DIO24");
             return std::vector<std::string>{"-U", "-f", image, "--trusted-key",
                                             dir_->file("ms.pub")};
         },
         "refused: trusted comment does not match the image: it names build 3300, model "
         "VC-DIO24, the image is build 3504, model VC-DIO24",
         "image-signature-invalid"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        home = std::make_unique<TempDir>();
        std::vector<std::string> args = row.setUp(*this);
        const std::string before = upgrade();
        const std::string build = runningBuild();
        args.push_back("--json");
        ProcessResult r = updater(args);
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, row.message)) << r.err;
        const auto report = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_TRUE(report.is_object()) << r.out;
        EXPECT_EQ(report["ok"], false);
        ASSERT_TRUE(report["error"].is_object()) << r.out;
        EXPECT_EQ(report["error"]["kind"], row.kind) << r.out;
        // nothing reached the device: no init, no prepare, the same flash
        const std::string after = upgrade();
        for (const char* key : {"inits", "prepares", "loads", "reboots", "flash_digest"})
            EXPECT_EQ(field(after, key), field(before, key)) << key << "\n" << after;
        EXPECT_EQ(runningBuild(), build);
    }
}

TEST_F(Signed, AllowUnsignedAndNoTrustedKeysFlashUnsignedImages) {
    const std::string image = makeImage(images, 3600, "2.14.0");
    publish(image);

    // --allow-unsigned: flashed, with a warning
    ProcessResult r = updater({"-G", "-U", "--allow-unsigned"});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Warning: Image " + stored("3600.bird") +
                                    " is used without a trusted signature: no signature"))
        << r.err;
    EXPECT_EQ(runningBuild(), "3600");

    // no trusted key: as before, no signature fetched or stored, nothing said about it
    const std::string next = makeImage(images, 3601, "2.14.1");
    publish(next);
    home = std::make_unique<TempDir>();
    r = updater({"-G", "-U"}, false);
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_FALSE(contains(r.out + r.err, "signature")) << r.out << r.err;
    EXPECT_FALSE(contains(r.out + r.err, "signed")) << r.out << r.err;
    EXPECT_FALSE(fileExists(stored("3601.bird.minisig")));
    EXPECT_EQ(runningBuild(), "3601");
}

TEST_F(Signed, MalformedTrustedKeysAreNamedAndNeverTrusted) {
    // given on the command line: a parse failure naming the file
    writeFile(images.file("bad.pub"), "untrusted comment: x\nRWQ=\n");
    ProcessResult r = updater({"-U", "--trusted-key", images.file("bad.pub")});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_TRUE(
        contains(r.err, "Trusted key " + images.file("bad.pub") + " is not a minisign public key"))
        << r.err;
    // a directory is refused the same way, not read (reading one ended the program)
    r = updater({"-U", "--trusted-key", images.path()});
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "Cannot read trusted key " + images.path() + ": Is a directory"))
        << r.err;

    // found in the directory: named, and the rule still holds (a broken key never means
    // "no keys")
    runProcess({"mkdir", "-p", images.file("keys")});
    writeFile(images.file("keys/broken.pub"), "not a key\n");
    runProcess({"mkdir", "-p", images.file("keys/folder.pub")});
    const std::string image = makeImage(images, 3700, "2.15.0");
    sign(image, "vendor.key");
    const std::string before = upgrade();
    std::vector<std::string> argv{binaryPath("Updater"), "-u", server.url(), "-i",
                                  home->path(),          "-d", kDevice,      "--trusted-keys-dir",
                                  images.file("keys"),   "-U", "-f",         image};
    r = runProcess(argv);
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Trusted key " + images.file("keys/broken.pub") + " is not used"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "Trusted key " + images.file("keys/folder.pub") + " is not used"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "refused: signed by unknown key")) << r.err;
    EXPECT_EQ(field(upgrade(), "prepares"), field(before, "prepares"));
}

} // namespace
