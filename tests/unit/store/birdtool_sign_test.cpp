// birdtool keygen, sign and verify through the real binaries, both ways against the real
// minisign program: what birdtool makes minisign accepts, and what minisign makes birdtool
// accepts; protected keys, wrong passwords and tampered images.

#include "store_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

using namespace storetest;
using vctest::ProcessOptions;
using vctest::ProcessResult;
using vctest::runProcess;
using vctest::TempDir;

namespace {

// Runs the minisign program with the given arguments. The input becomes its standard input, which
// is how the password reaches it when the secret key is protected; with an unprotected key the
// empty default is enough.
ProcessResult _minisign(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{"minisign"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions opts;
    opts.input = input;
    return runProcess(argv, opts);
}

// Like the shared birdtool helper, but with text on standard input, for the commands that ask for
// a password. The password must end in a newline, as at a prompt.
ProcessResult _birdtool(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv{vctest::binaryPath("tools/birdtool")};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions opts;
    opts.input = input;
    return runProcess(argv, opts);
}

// GoogleTest builds a new fixture for each test, so the tests share no keys, signatures or images
// and can run in any order.
class BirdtoolSign : public ::testing::Test {
  protected:
    void SetUp() override {
        writeBytes(dir.file("fw.bin"), pattern(20000));
        // The build, version and model given here come back in the trusted comments below, so
        // changing one means changing those strings too. The file name matters as well: the
        // default signature path is the image's name plus .minisig.
        image = packImage(dir, "3412.bird",
                          {"--build", "3412", "--version", "3.1.4", "--model", "VC-DAQ8",
                           "--firmware", dir.file("fw.bin") + "@0x10000"});
    }
    std::string f(const std::string& name) const { return dir.file(name); }
    TempDir dir;
    std::string image;
};

TEST_F(BirdtoolSign, BirdtoolSignaturesVerifyWithMinisign) {
    // unprotected key, for build servers
    auto r = birdtool({"keygen", "-p", f("a.pub"), "-s", f("a.key"), "--unprotected"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(f("a.key").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the secret key must be
    // readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Without -x the signature lands beside the image under the name minisign looks for by
    // default, which is why the next call names no signature file.
    r = birdtool({"sign", "-s", f("a.key"), image});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    r = _minisign({"-V", "-m", image, "-p", f("a.pub")});
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    // No comment was passed to sign, so birdtool must have taken these three values from the
    // image's own descriptor.
    EXPECT_NE(r.out.find("Trusted comment: build=3412 version=3.1.4 model=VC-DAQ8"),
              std::string::npos)
        << r.out;

    // password-protected key: the password comes from standard input, minisign reads the
    // key with it and signs as well
    r = _birdtool({"keygen", "-p", f("b.pub"), "-s", f("b.key")}, "s3cret\n");
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(vctest::readFile(f("b.key")).find("s3cret"), std::string::npos);
    // A separate -x file for each signature keeps the steps apart: a verification cannot pass on a
    // signature left by an earlier step.
    r = _birdtool({"sign", "-s", f("b.key"), "-x", f("b.sig"), image}, "s3cret\n");
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    r = _minisign({"-V", "-m", image, "-x", f("b.sig"), "-p", f("b.pub")});
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    // The other direction: minisign unlocks the key file birdtool wrote and signs with it. The
    // comment given here leaves out the version, and birdtool verify must still accept it because
    // build and model match the image.
    r = _minisign(
        {"-S", "-s", f("b.key"), "-m", image, "-x", f("c.sig"), "-t", "build=3412 model=VC-DAQ8"},
        "s3cret\n");
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    r = birdtool({"verify", "-p", f("b.pub"), "-x", f("c.sig"), image});
    EXPECT_EQ(r.exitStatus, 0) << r.err;

    // a wrong password signs nothing
    r = _birdtool({"sign", "-s", f("b.key"), "-x", f("d.sig"), image}, "S3cret\n");
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("wrong password"), std::string::npos) << r.err;
    EXPECT_FALSE(vctest::fileExists(f("d.sig")));

    // keygen keeps existing keys
    r = birdtool({"keygen", "-p", f("a.pub"), "-s", f("a.key"), "--unprotected"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
}

TEST_F(BirdtoolSign, MinisignSignaturesVerifyWithBirdtool) {
    auto r = _minisign({"-G", "-W", "-p", f("m.pub"), "-s", f("m.key")});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // This writes 3412.bird.minisig, which the refusal rows below use again. The extra by=ci field
    // must not disturb the comparison of build and model.
    r = _minisign({"-S", "-s", f("m.key"), "-m", image, "-t", "build=3412 model=VC-DAQ8 by=ci"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    r = birdtool({"verify", "-p", f("m.pub"), image});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("good signature by " + f("m.pub")), std::string::npos) << r.out;

    // birdtool signs with minisign's key, minisign verifies
    r = birdtool({"sign", "-s", f("m.key"), "-x", f("b.sig"), image});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(_minisign({"-V", "-m", image, "-x", f("b.sig"), "-p", f("m.pub")}).exitStatus, 0);

    // legacy (not prehashed) minisign signatures too
    r = _minisign({"-S", "-l", "-s", f("m.key"), "-m", image, "-x", f("l.sig"), "-t",
                   "build=3412 model=VC-DAQ8"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(birdtool({"verify", "-p", f("m.pub"), "-x", f("l.sig"), image}).exitStatus, 0);

    // refusals, each with its reason
    r = _minisign({"-S", "-s", f("m.key"), "-m", image, "-x", f("default.sig")});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // This pair never signs the image. Verifying with its public key must give "unknown key", a
    // different answer from a signature that fails under the right key.
    birdtool({"keygen", "-p", f("o.pub"), "-s", f("o.key"), "--unprotected"});
    // the same build and model with other firmware bytes
    writeBytes(f("fw2.bin"), pattern(20000, 1));
    packImage(dir, "changed.bird",
              {"--build", "3412", "--version", "3.1.4", "--model", "VC-DAQ8", "--firmware",
               f("fw2.bin") + "@0x10000"});
    // Each row spoils one thing and leaves the rest valid, so the reason is unambiguous. The
    // changed image keeps build and model, for example, so only its bytes can fail. The last two
    // rows swap file kinds: a secret key given as the signature, and a signature given as the
    // public key.
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } refusals[] = {
        {{"-p", f("m.pub"), "-x", f("default.sig"), image}, "trusted comment does not match"},
        {{"-p", f("o.pub"), image}, "unknown key"},
        {{"-p", f("m.pub"), "-x", f("3412.bird.minisig"), f("changed.bird")}, "bad signature"},
        {{"-p", f("m.pub"), "-x", f("m.key"), image}, "malformed signature"},
        {{"-p", f("3412.bird.minisig"), image}, "not a public key"},
    };
    for (const auto& c : refusals) {
        std::vector<std::string> args{"verify"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = birdtool(args);
        EXPECT_EQ(r.exitStatus, 1) << c.reason;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

} // namespace

namespace {

// keygen puts a key pair in place whole or not at all: whatever fails, the old pair is still
// there byte for byte, no half pair or temporary file is left, and a rerun can succeed.
TEST_F(BirdtoolSign, KeygenFailuresKeepTheOldKeyPair) {
    ASSERT_EQ(birdtool({"keygen", "-p", f("a.pub"), "-s", f("a.key"), "--unprotected"}).exitStatus,
              0);
    const std::string oldPub = vctest::readFile(f("a.pub")), oldKey = vctest::readFile(f("a.key"));
    // The directory occupies the public key's path, so its parent exists and only putting the file
    // in place can fail. That is a later failure than an absent parent directory, and has its own
    // message.
    ASSERT_EQ(mkdir(f("dir.pub").c_str(), 0755), 0);
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* err;
    } rows[] = {
        {"force, public key path is a directory",
         {"-p", f("dir.pub"), "-s", f("a.key"), "--force"},
         "cannot write"},
        {"force, public key in a missing directory",
         {"-p", f("none/x.pub"), "-s", f("a.key"), "--force"},
         "cannot create"},
        {"force, secret key in a missing directory",
         {"-p", f("a.pub"), "-s", f("none/x.key"), "--force"},
         "cannot create"},
        {"no force, both exist", {"-p", f("a.pub"), "-s", f("a.key")}, "exists"},
        {"no force, secret key exists", {"-p", f("new.pub"), "-s", f("a.key")}, "exists"},
        {"no force, public key in a missing directory",
         {"-p", f("none/x.pub"), "-s", f("b.key")},
         "cannot create"},
    };
    // The rows run in one directory without cleaning up between them, so whatever a failed keygen
    // changed would also show in the rows after it.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args{"keygen", "--unprotected"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const auto r = birdtool(args);
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
        EXPECT_EQ(vctest::readFile(f("a.pub")), oldPub);
        EXPECT_EQ(vctest::readFile(f("a.key")), oldKey);
        EXPECT_FALSE(vctest::fileExists(f("new.pub")));
        // The last row gives a usable secret key path and an unusable public one, so a keygen that
        // wrote the secret key first and then gave up would be caught here.
        EXPECT_FALSE(vctest::fileExists(f("b.key"))) << "an orphaned secret key";
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            names.push_back(e.path().filename().string());
        // Counting the entries also finds temporary files whose names the test cannot know.
        EXPECT_EQ(names.size(), 5u) << "a file left behind"; // fw.bin, 3412.bird, a.*, dir.pub
    }

    // a rerun that can write both files succeeds, and --force replaces the pair whole
    auto r = birdtool({"keygen", "--unprotected", "-p", f("b.pub"), "-s", f("b.key")});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    r = birdtool({"keygen", "--unprotected", "-p", f("a.pub"), "-s", f("a.key"), "--force"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(vctest::readFile(f("a.pub")), oldPub);
    // Signing with the new secret key and verifying with the new public key proves that the two
    // replaced files belong together.
    ASSERT_EQ(birdtool({"sign", "-s", f("a.key"), image}).exitStatus, 0);
    r = birdtool({"verify", "-p", f("a.pub"), image});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(f("a.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

} // namespace
