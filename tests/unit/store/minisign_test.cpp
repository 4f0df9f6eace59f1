// minisign keys and signatures: what the library makes verifies, every change to the data,
// the signature or its trusted comment is caught, and malformed files are refused with a
// reason; the firmware check ties a signature to one image's build and model.

#include "FirmwareSignature.h"
#include "Minisign.h"
#include "base64.h"
#include "store_test_util.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace storetest;
using vctest::TempDir;

namespace {

// A fresh key pair for each object, so two objects stand for two different signers. The library is
// initialised before the key is made. EXPECT is used because gtest's ASSERT macros cannot be used
// in a constructor.
struct Keys {
    MinisignPublicKey pub;
    MinisignSecretKey sec;
    Keys() {
        EXPECT_TRUE(Minisign_Init());
        Minisign_GenerateKey(pub, sec);
    }
};

// Returns the complete signature file as text, so tests can edit its lines before parsing. A
// failed signing is recorded, and the caller then goes on with whatever text there is.
std::string _sign(const Keys& k, const std::vector<uint8_t>& data, const std::string& comment) {
    std::string text;
    EXPECT_TRUE(Minisign_Sign(k.sec, data.data(), data.size(), comment, text));
    return text;
}

// On a parse failure the test is marked failed and an empty signature is returned, so callers
// never dereference an empty optional.
MinisignSignature _parse(const std::string& text) {
    std::string why;
    auto sig = Minisign_ParseSignature(text, why);
    EXPECT_TRUE(sig) << why;
    return sig.value_or(MinisignSignature{});
}

// Line i of a file (0-based), and the file with line i replaced.
std::string _line(const std::string& text, size_t i) {
    // Steps past i newlines to reach the start of the line. The text must have that many:
    // otherwise find() gives npos, and adding 1 wraps it round to 0, the first line.
    size_t start = 0;
    for (size_t n = 0; n < i; ++n)
        start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
}
std::string _withLine(const std::string& text, size_t i, const std::string& line) {
    size_t start = 0;
    for (size_t n = 0; n < i; ++n)
        start = text.find('\n', start) + 1;
    // The old line's newline is kept and the new text goes in front of it, so the line being
    // replaced must end in one; substr throws when find() returns npos.
    return text.substr(0, start) + line + text.substr(text.find('\n', start));
}

std::string _b64(std::vector<uint8_t> bytes) {
    return base64_encode(bytes.data(), bytes.size());
}

// Each step changes one thing and expects the result that belongs to it: the key id, the key, the
// data, its length, then the trusted comment.
TEST(Minisign, SignedDataVerifiesAndEveryChangeIsCaught) {
    Keys k, other;
    std::vector<uint8_t> data = pattern(10000);
    const std::string text = _sign(k, data, "build=1 model=X");
    MinisignSignature sig = _parse(text);
    EXPECT_TRUE(sig.prehashed);
    EXPECT_EQ(sig.trustedComment, "build=1 model=X");
    EXPECT_EQ(Minisign_Verify(k.pub, sig, data.data(), data.size()), MinisignCheck::Ok);

    EXPECT_EQ(Minisign_Verify(other.pub, sig, data.data(), data.size()), MinisignCheck::UnknownKey);
    // The key id is compared before any signature is checked. Giving the foreign key the right id
    // gets past that step, so the signature itself has to fail.
    MinisignPublicKey sameIdOtherKey = other.pub;
    sameIdOtherKey.keyId = k.pub.keyId;
    EXPECT_EQ(Minisign_Verify(sameIdOtherKey, sig, data.data(), data.size()),
              MinisignCheck::BadSignature);

    std::vector<uint8_t> changed = data;
    changed[5000] ^= 1;
    EXPECT_EQ(Minisign_Verify(k.pub, sig, changed.data(), changed.size()),
              MinisignCheck::BadSignature);
    EXPECT_EQ(Minisign_Verify(k.pub, sig, data.data(), data.size() - 1),
              MinisignCheck::BadSignature);

    MinisignSignature comment = sig;
    // Data and signature still match here. Only the global signature, which covers the trusted
    // comment as well, can notice the change.
    comment.trustedComment = "build=2 model=X";
    EXPECT_EQ(Minisign_Verify(k.pub, comment, data.data(), data.size()), MinisignCheck::BadComment);

    // the same through the file text: a trusted comment edited in the file
    MinisignSignature edited = _parse(_withLine(text, 2, "trusted comment: build=2 model=X"));
    EXPECT_EQ(Minisign_Verify(k.pub, edited, data.data(), data.size()), MinisignCheck::BadComment);

    // a comment that would add a line cannot be signed
    std::string unused;
    // The signature file is read line by line, so a newline inside the comment would shift the
    // global signature away from its place.
    EXPECT_FALSE(Minisign_Sign(k.sec, data.data(), data.size(), "a\nb", unused));
}

TEST(Minisign, KeysRoundTripThroughTheirFiles) {
    Keys k;
    std::string why;
    // Format and parse are checked against each other here, so the test pins no exact file text,
    // only that the id and key come back unchanged.
    auto pub = Minisign_ParsePublicKey(Minisign_FormatPublicKey(k.pub), why);
    ASSERT_TRUE(pub) << why;
    EXPECT_EQ(pub->keyId, k.pub.keyId);
    EXPECT_EQ(pub->key, k.pub.key);
    // the base64 line alone is a key too (minisign -P)
    EXPECT_TRUE(Minisign_ParsePublicKey(_line(Minisign_FormatPublicKey(k.pub), 1), why));
    EXPECT_EQ(Minisign_PublicKeyOf(k.sec).key, k.pub.key);

    auto none = []() -> std::optional<std::string> { return std::nullopt; };
    // An unprotected key must load without a password, which is why the callback that supplies
    // none is enough here. The same callback makes the protected key fail further down.
    auto sec = Minisign_ParseSecretKey(Minisign_FormatSecretKey(k.sec, std::nullopt), none, why);
    ASSERT_TRUE(sec) << why;
    EXPECT_EQ(sec->key, k.sec.key);

    const std::string protectedKey = Minisign_FormatSecretKey(k.sec, std::string("pw"));
    int asked = 0;
    // Counts its calls, so the test can tell that one successful load asks for the password
    // exactly once.
    auto right = [&]() -> std::optional<std::string> {
        ++asked;
        return std::string("pw");
    };
    // Differs from the right password only in the case of one letter.
    auto wrong = []() -> std::optional<std::string> { return std::string("pW"); };
    sec = Minisign_ParseSecretKey(protectedKey, right, why);
    ASSERT_TRUE(sec) << why;
    EXPECT_EQ(sec->key, k.sec.key);
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(Minisign_ParseSecretKey(protectedKey, wrong, why));
    EXPECT_NE(why.find("wrong password"), std::string::npos) << why;
    EXPECT_FALSE(Minisign_ParseSecretKey(protectedKey, none, why));
    EXPECT_NE(why.find("no"), std::string::npos) << why;
}

// Malformed files: each refused with a reason that says what was wrong.
TEST(Minisign, MalformedFilesAreRefusedWithAReason) {
    Keys k;
    const std::vector<uint8_t> data = pattern(100);
    const std::string sig = _sign(k, data, "build=1 model=X");
    const std::string pub = Minisign_FormatPublicKey(k.pub);
    // Tampered keys and signatures are built from raw bytes with the correct length, so that the
    // algorithm check is what refuses them. A key is 2 + 8 + 32 = 42 bytes (algorithm, key id,
    // key) and a signature is 2 + 8 + 64 = 74.
    std::vector<uint8_t> rawPub(42, 0);
    rawPub[0] = 'E';
    rawPub[1] = 'd';
    std::vector<uint8_t> rawSig(74, 0);
    rawSig[0] = 'E';
    rawSig[1] = 'D';

    // The length rows are each one byte short: 41 of 42, 73 of 74 and 63 of 64. Other rows cut the
    // text: keeping three characters from "model=" ends the file inside the trusted comment, so
    // the missing global signature is reported. isKey chooses the parser.
    const struct {
        const char* name;
        bool isKey;
        std::string text;
        const char* reason;
    } cases[] = {
        {"empty key", true, "", "no key line"},
        {"key: wrong base64", true, _withLine(pub, 1, "RWQ*not-base64*"), "base64"},
        {"key: one byte short", true,
         "untrusted comment: x\n" + _b64(std::vector<uint8_t>(41, 'E')), "41 bytes"},
        {"key: wrong algorithm", true, "untrusted comment: x\n" + _b64([&] {
                                           auto b = rawPub;
                                           // "ED" marks a prehashed signature, and a public key
                                           // has to carry "Ed".
                                           b[1] = 'D';
                                           return b;
                                       }()),
         "Ed25519"},
        {"key: trailing junk", true, pub + "junk\n", "after the key"},
        {"sig: empty", false, "", "untrusted comment"},
        {"sig: no comment line", false, _line(sig, 1) + "\n", "untrusted comment"},
        {"sig: wrong base64", false, _withLine(sig, 1, "RUR=abc"), "base64"},
        {"sig: wrong length", false, _withLine(sig, 1, _b64(std::vector<uint8_t>(73, 'E'))),
         "73 bytes"},
        {"sig: wrong algorithm", false, _withLine(sig, 1, _b64([&] {
                                                      auto b = rawSig;
                                                      b[0] = 'X';
                                                      return b;
                                                  }())),
         "algorithm"},
        {"sig: no trusted comment", false, sig.substr(0, sig.find("\ntrusted comment:") + 1),
         "trusted comment"},
        {"sig: trusted comment cut short", false, sig.substr(0, sig.find("model=") + 3),
         "global signature"},
        {"sig: global signature short", false, _withLine(sig, 3, _b64(std::vector<uint8_t>(63, 0))),
         "63 bytes"},
        {"sig: trailing junk", false, sig + "x\n", "after the global"},
    };
    for (const auto& c : cases) {
        std::string why;
        const bool parsed = c.isKey ? Minisign_ParsePublicKey(c.text, why).has_value()
                                    : Minisign_ParseSignature(c.text, why).has_value();
        EXPECT_FALSE(parsed) << c.name;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    }
    // "\r\n" line ends are fine
    std::string crlf;
    // Verifying after the parse matters: the global signature covers the trusted comment, so a
    // carriage return left at its end would give BadComment.
    for (char ch : sig)
        crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    std::string why;
    auto parsed = Minisign_ParseSignature(crlf, why);
    ASSERT_TRUE(parsed) << why;
    EXPECT_EQ(Minisign_Verify(k.pub, *parsed, data.data(), data.size()), MinisignCheck::Ok);
}

// Tokens are separated by blanks, and one without '=' is skipped, as the timestamp shows. Percent
// codes are decoded once: "VC%20DAQ%258" gives "VC DAQ%8". A repeated name or a cut-off code makes
// the whole comment invalid (nullopt), which differs from an empty comment with its empty map.
TEST(FirmwareSignature, CommentTokens) {
    const struct {
        std::string comment;
        std::optional<std::map<std::string, std::string>> tokens;
    } cases[] = {
        {"build=3412 version=3.1.4 model=VC-DAQ8",
         std::map<std::string, std::string>{
             {"build", "3412"}, {"version", "3.1.4"}, {"model", "VC-DAQ8"}}},
        {"model=VC%20DAQ%258  build=7 extra=1 timestamp:1700000000",
         std::map<std::string, std::string>{{"build", "7"}, {"model", "VC DAQ%8"}, {"extra", "1"}}},
        {"build=1 build=2 model=X", std::nullopt}, // which one? neither
        {"build=1 model=X%2", std::nullopt},
        {"", std::map<std::string, std::string>{}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FirmwareSignature_ParseComment(c.comment), c.tokens) << c.comment;
}

TEST(FirmwareSignature, ASignatureHoldsOnlyForTheImageItNames) {
    TempDir dir;
    Keys k, stranger;
    writeBytes(dir.file("fw.bin"), pattern(3000));
    // The blank in the model name is deliberate: it has to be written as %20 in the comment, or
    // the model would fall apart into two tokens.
    const std::string path = packImage(dir, "3412.bird",
                                       {"--build", "3412", "--version", "3.1.4", "--model",
                                        "VC DAQ8", "--firmware", dir.file("fw.bin") + "@0x10000"});
    const std::vector<uint8_t> bytes = readBytes(path);
    BirdFile image(path.c_str());
    EXPECT_EQ(FirmwareSignature_Comment(image), "build=3412 version=3.1.4 model=VC%20DAQ8");
    // The signer's key stands second, so the check has to find it by key id and report the name of
    // the entry that matched.
    const std::vector<TrustedKey> keys{{"other.pub", stranger.pub, ""}, {"k.pub", k.pub, ""}};

    // Build and model must both match, while the version may be missing and extra tokens are
    // ignored. "VC DAQ" is the start of the real model name, so the row shows that a shared
    // beginning is not enough. The minisign default comment has no name=value token and therefore
    // no build.
    const struct {
        const char* name;
        const Keys& signer;
        std::string comment;
        FirmwareSignatureCheck expected;
        const char* reason;
    } cases[] = {
        {"own comment", k, FirmwareSignature_Comment(image), FirmwareSignatureCheck::Trusted, ""},
        {"extra tokens", k, "build=3412 model=VC%20DAQ8 signed-by=ci",
         FirmwareSignatureCheck::Trusted, ""},
        {"other build", k, "build=3400 model=VC%20DAQ8", FirmwareSignatureCheck::CommentMismatch,
         "names build 3400"},
        {"other model", k, "build=3412 model=VC%20DAQ", FirmwareSignatureCheck::CommentMismatch,
         "model VC DAQ,"},
        {"no build", k, "model=VC%20DAQ8", FirmwareSignatureCheck::CommentMismatch, "build (none)"},
        {"minisign default", k, "timestamp:1700000000\tfile:3412.bird",
         FirmwareSignatureCheck::CommentMismatch, "does not match"},
    };
    // Every row signs the true bytes with a listed key, so the signature itself holds and only the
    // comment can decide the result.
    for (const auto& c : cases) {
        std::string reason, signer;
        EXPECT_EQ(FirmwareSignature_Check(keys, bytes.data(), bytes.size(),
                                          _sign(c.signer, bytes, c.comment), image, reason,
                                          &signer),
                  c.expected)
            << c.name << ": " << reason;
        // For the trusted rows the expected part is empty and matches any reason, so this line
        // only tests the refusals.
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
        if (c.expected == FirmwareSignatureCheck::Trusted) {
            EXPECT_EQ(signer, "k.pub");
        }
    }

    std::string reason;
    const std::string good = _sign(k, bytes, FirmwareSignature_Comment(image));
    // Bytes and comment are right but this key is not in the list. The reason must name its id, so
    // a user can see which key signed the file.
    Keys unknown;
    EXPECT_EQ(FirmwareSignature_Check(keys, bytes.data(), bytes.size(),
                                      _sign(unknown, bytes, FirmwareSignature_Comment(image)),
                                      image, reason),
              FirmwareSignatureCheck::UnknownKey);
    EXPECT_NE(reason.find(Minisign_KeyIdText(unknown.pub.keyId)), std::string::npos) << reason;
    std::vector<uint8_t> changed = bytes;
    // One bit of the last byte is flipped while image still holds the original, so the comment
    // would match and only the signature can catch it.
    changed.back() ^= 0x80;
    EXPECT_EQ(FirmwareSignature_Check(keys, changed.data(), changed.size(), good, image, reason),
              FirmwareSignatureCheck::BadSignature);
    // The 74 signature bytes take 100 base64 characters, so a text of 50 cannot hold even that
    // line.
    EXPECT_EQ(FirmwareSignature_Check(keys, bytes.data(), bytes.size(), good.substr(0, 50), image,
                                      reason),
              FirmwareSignatureCheck::Malformed);
    // An empty key list must refuse a good signature rather than treat it as needing no key. The
    // signer argument may be left out, as here.
    EXPECT_EQ(FirmwareSignature_Check({}, bytes.data(), bytes.size(), good, image, reason),
              FirmwareSignatureCheck::UnknownKey);
}

} // namespace
