// minisign key and signature files: parsing, checking and signing with libsodium.
#include "Minisign.h"

#include "base64.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Reads and writes minisign's text files and does the signing and checking behind them. Parsers
// cut the text into lines, decode base64 into a buffer of fixed size and pick the fields out by
// offset; the format functions fill the same layouts in reverse. Signing and verifying must build
// identical messages: a hash of the data for the first signature, then that signature plus the
// trusted comment for the second. Parsers report failure with an empty result and a reason in
// `why`. Minisign_Init has to succeed before the other functions are used, as libsodium requires.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// Applied both when parsing and when signing, so a comment accepted by Minisign_Sign is not too
// long for the parser.
constexpr size_t kTrustedCommentMax = 8192;

// Two algorithm bytes, the key id and the Ed25519 key: 42 bytes. A signature has the same start
// and 64 signature bytes, 74 in all.
constexpr size_t kPublicKeyBytes = 2 + 8 + 32;
constexpr size_t kSignatureBytes = 2 + 8 + 64;
constexpr size_t kKeynumBytes = 8 + 64 + 32; // key id, secret key, checksum
// Algorithm, key derivation and checksum tags, salt and two limits take 54 bytes; the 104-byte key
// part follows, 158 in all.
constexpr size_t kSecretKeyBytes = 2 + 2 + 2 + 32 + 8 + 8 + kKeynumBytes;

// The file's lines without their "\r\n" or "\n"; a last line without a newline counts.
std::vector<std::string_view> _lines(std::string_view text) {
    // The views point into `text`, which must outlive them.
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // Moving past the newline means "a\n" yields one line, not a second empty one.
        const size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        start = next;
    }
    return lines;
}

// Only empty lines may follow the ones a file needs.
bool _restEmpty(const std::vector<std::string_view>& lines, size_t from) {
    // A start beyond the last line counts as empty, so callers need no size check.
    for (size_t i = from; i < lines.size(); ++i)
        if (!lines[i].empty())
            return false;
    return true;
}

// Exactly `size` bytes of base64 text, or false with the reason.
bool _decode(std::string_view text, uint8_t* out, size_t size, const char* what, std::string& why) {
    size_t length = 0;
    // The decoder's buffer is released with free, on every return path.
    std::unique_ptr<unsigned char, decltype(&std::free)> bytes(
        base64_decode(text.data(), text.size(), &length), &std::free);
    if (!bytes) {
        why = std::string(what) + " is not base64 text";
        return false;
    }
    // Checked before the copy, because `out` has room for exactly `size` bytes. On failure `out`
    // is left untouched.
    if (length != size) {
        why = std::string(what) + " has " + std::to_string(length) + " bytes, not " +
              std::to_string(size);
        return false;
    }
    std::memcpy(out, bytes.get(), size);
    return true;
}

uint64_t _le64(const uint8_t* p) {
    uint64_t v = 0;
    // Starts at the last byte so that p[0] ends up lowest: 01 02 followed by six zero bytes gives
    // 0x0201.
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

void _putLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

std::string _base64(const uint8_t* data, size_t size) {
    return base64_encode(data, size);
}

// BLAKE2b-256 over algorithm, key id and secret key: the secret key file's checksum.
void _secretChecksum(const uint8_t alg[2], const MinisignSecretKey& key, uint8_t out[32]) {
    crypto_generichash_state state;
    // The null key of length 0 selects the unkeyed hash. Reading and writing a key file share this
    // function, so the order of the three parts is part of the format.
    crypto_generichash_init(&state, nullptr, 0, 32);
    crypto_generichash_update(&state, alg, 2);
    crypto_generichash_update(&state, key.keyId.data(), key.keyId.size());
    crypto_generichash_update(&state, key.key.data(), key.key.size());
    crypto_generichash_final(&state, out, 32);
}

// The scrypt stream that protects a secret key; false when the KDF cannot run.
bool _keyStream(const std::string& password, const uint8_t salt[32], uint64_t opslimit,
                uint64_t memlimit, uint8_t stream[kKeynumBytes]) {
    // Fills 104 bytes, enough to cover key id, secret key and checksum. XOR with the same stream
    // both protects and restores them.
    return crypto_pwhash_scryptsalsa208sha256(stream, kKeynumBytes, password.data(),
                                              password.size(), salt, opslimit,
                                              size_t(memlimit)) == 0;
}

} // namespace

bool Minisign_Init() {
    // sodium_init returns 1 when it has already run, so repeated calls succeed too; only a
    // negative value is a failure.
    return sodium_init() >= 0;
}

std::string Minisign_KeyIdText(const MinisignKeyId& keyId) {
    // Sixteen digits and the terminator. The id is read as little-endian, so the bytes 01 to 08
    // print as "0807060504030201".
    char text[17];
    std::snprintf(text, sizeof text, "%016llX",
                  static_cast<unsigned long long>(_le64(keyId.data())));
    return text;
}

std::optional<MinisignPublicKey> Minisign_ParsePublicKey(std::string_view text, std::string& why) {
    std::vector<std::string_view> lines = _lines(text);
    size_t keyLine = 0;
    // The comment line is optional here, so a bare key line is accepted as well. substr shortens
    // itself on a short line instead of throwing.
    if (!lines.empty() && lines[0].substr(0, kUntrusted.size()) == kUntrusted)
        keyLine = 1;
    if (lines.size() <= keyLine || lines[keyLine].empty()) {
        why = "no key line";
        return std::nullopt;
    }
    if (!_restEmpty(lines, keyLine + 1)) {
        why = "unexpected text after the key line";
        return std::nullopt;
    }
    uint8_t raw[kPublicKeyBytes];
    if (!_decode(lines[keyLine], raw, sizeof raw, "the key", why))
        return std::nullopt;
    if (raw[0] != 'E' || raw[1] != 'd') {
        why = "not an Ed25519 key (algorithm bytes are not \"Ed\")";
        return std::nullopt;
    }
    MinisignPublicKey key;
    // The id starts after the 2 algorithm bytes, the key after 2 + 8 = 10.
    std::memcpy(key.keyId.data(), raw + 2, 8);
    std::memcpy(key.key.data(), raw + 10, 32);
    return key;
}

std::optional<MinisignSignature> Minisign_ParseSignature(std::string_view text, std::string& why) {
    std::vector<std::string_view> lines = _lines(text);
    // Unlike in a public key file, this line is required, so the signature is always expected on
    // the second line.
    if (lines.empty() || lines[0].substr(0, kUntrusted.size()) != kUntrusted) {
        why = "no \"untrusted comment:\" line";
        return std::nullopt;
    }
    if (lines.size() < 2 || lines[1].empty()) {
        why = "no signature line";
        return std::nullopt;
    }
    uint8_t raw[kSignatureBytes];
    if (!_decode(lines[1], raw, sizeof raw, "the signature", why))
        return std::nullopt;
    MinisignSignature sig;
    // The case of the second letter decides what was signed: 'D' a hash of the data, 'd' the data
    // itself. Minisign_Verify branches on this flag.
    if (raw[0] == 'E' && raw[1] == 'D') {
        sig.prehashed = true;
    } else if (raw[0] == 'E' && raw[1] == 'd') {
        sig.prehashed = false;
    } else {
        why = "unknown signature algorithm (bytes are not \"ED\" or \"Ed\")";
        return std::nullopt;
    }
    std::memcpy(sig.keyId.data(), raw + 2, 8);
    std::memcpy(sig.signature.data(), raw + 10, 64);

    if (lines.size() < 3 || lines[2].substr(0, kTrusted.size()) != kTrusted) {
        why = "no \"trusted comment:\" line";
        return std::nullopt;
    }
    // The prefix was matched just above, so cutting it off cannot run past the line.
    const std::string_view comment = lines[2].substr(kTrusted.size());
    if (comment.size() > kTrustedCommentMax) {
        why = "trusted comment longer than " + std::to_string(kTrustedCommentMax) + " bytes";
        return std::nullopt;
    }
    // Kept byte for byte, further spaces included, because the global signature covers exactly
    // this text.
    sig.trustedComment.assign(comment);
    if (lines.size() < 4 || lines[3].empty()) {
        why = "no global signature line after the trusted comment";
        return std::nullopt;
    }
    // Decoded straight into the result; the array's own size is the length demanded.
    if (!_decode(lines[3], sig.globalSignature.data(), sig.globalSignature.size(),
                 "the global signature", why))
        return std::nullopt;
    if (!_restEmpty(lines, 4)) {
        why = "unexpected text after the global signature";
        return std::nullopt;
    }
    return sig;
}

std::optional<MinisignSecretKey>
Minisign_ParseSecretKey(std::string_view text,
                        const std::function<std::optional<std::string>()>& password,
                        std::string& why) {
    std::vector<std::string_view> lines = _lines(text);
    if (lines.empty() || lines[0].substr(0, kUntrusted.size()) != kUntrusted) {
        why = "no \"untrusted comment:\" line";
        return std::nullopt;
    }
    if (lines.size() < 2 || lines[1].empty()) {
        why = "no key line";
        return std::nullopt;
    }
    if (!_restEmpty(lines, 2)) {
        why = "unexpected text after the key line";
        return std::nullopt;
    }
    uint8_t raw[kSecretKeyBytes];
    if (!_decode(lines[1], raw, sizeof raw, "the secret key", why))
        return std::nullopt;
    const uint8_t* alg = raw;
    const uint8_t* kdf = raw + 2;
    const uint8_t* chk = raw + 4;
    const uint8_t* salt = raw + 6;
    // The salt at 6 is 32 bytes long, so the limits stand at 38 and 46 and the key part at 54.
    const uint64_t opslimit = _le64(raw + 38);
    const uint64_t memlimit = _le64(raw + 46);
    uint8_t* keynum = raw + 54;
    if (alg[0] != 'E' || alg[1] != 'd') {
        why = "not an Ed25519 key (algorithm bytes are not \"Ed\")";
        return std::nullopt;
    }
    if (chk[0] != 'B' || chk[1] != '2') {
        why = "unknown checksum algorithm (bytes are not \"B2\")";
        return std::nullopt;
    }
    // Stored as a value because the tag bytes it comes from are wiped before the last use.
    const bool protectedKey = kdf[0] == 'S' && kdf[1] == 'c';
    if (!protectedKey && (kdf[0] != 0 || kdf[1] != 0)) {
        why = "unknown key derivation (bytes are not \"Sc\" or two zero bytes)";
        return std::nullopt;
    }
    if (protectedKey) {
        // The limits come from the file, so they are bounded before the derivation spends that
        // much time and memory.
        if (opslimit > crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE ||
            memlimit > crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE) {
            why = "key derivation limits beyond minisign's own";
            return std::nullopt;
        }
        // Asked for only when the key is protected and the limits passed. An empty password counts
        // as given; an empty function or result does not.
        std::optional<std::string> pw = password ? password() : std::nullopt;
        if (!pw) {
            why = "the key is protected by a password and none was given";
            return std::nullopt;
        }
        uint8_t stream[kKeynumBytes];
        const bool derived = _keyStream(*pw, salt, opslimit, memlimit, stream);
        // Wiped before the result is tested, so the failure path clears it too.
        sodium_memzero(pw->data(), pw->size());
        if (!derived) {
            why = "the key derivation failed (out of memory?)";
            return std::nullopt;
        }
        // Undoes the XOR of Minisign_FormatSecretKey in place; key id, key and checksum are
        // readable only from here on.
        for (size_t i = 0; i < kKeynumBytes; ++i)
            keynum[i] ^= stream[i];
        sodium_memzero(stream, sizeof stream);
    }
    MinisignSecretKey key;
    std::memcpy(key.keyId.data(), keynum, 8);
    std::memcpy(key.key.data(), keynum + 8, 64);
    // the checksum tells a wrong password; minisign -W writes zeros there for keys without
    // one. Either way the public half must be the one the seed makes.
    uint8_t sum[32];
    // The stored checksum follows the id and the key in the key part, at 8 + 64 = 72.
    _secretChecksum(alg, key, sum);
    static const uint8_t zeros[32] = {};
    // All zeros pass only for a key without a password; in a protected key they would hide a wrong
    // one.
    bool matches = sodium_memcmp(sum, keynum + 72, 32) == 0 ||
                   (!protectedKey && sodium_memcmp(zeros, keynum + 72, 32) == 0);
    uint8_t pk[32], sk[64];
    // libsodium's 64-byte secret key is the 32-byte seed followed by the public key. Rebuilding
    // the pair from the seed shows whether the second half belongs to it.
    crypto_sign_seed_keypair(pk, sk, key.key.data());
    matches = matches && sodium_memcmp(pk, key.key.data() + 32, 32) == 0;
    sodium_memzero(sk, sizeof sk);
    sodium_memzero(raw, sizeof raw);
    if (!matches) {
        // The rejected key is cleared before the function gives up.
        sodium_memzero(key.key.data(), key.key.size());
        why = protectedKey ? "wrong password (the key's checksum does not match)"
                           : "the key's checksum does not match";
        return std::nullopt;
    }
    return key;
}

MinisignCheck Minisign_Verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                              const uint8_t* data, size_t length) {
    // The id only selects the key and proves nothing by itself; the signature checks below decide.
    if (key.keyId != signature.keyId)
        return MinisignCheck::UnknownKey;
    int rc;
    if (signature.prehashed) {
        // The longest BLAKE2b output, 64 bytes, as in Minisign_Sign; another length would give a
        // different hash.
        uint8_t hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, data, length, nullptr, 0);
        rc = crypto_sign_verify_detached(signature.signature.data(), hash, sizeof hash,
                                         key.key.data());
    } else {
        rc = crypto_sign_verify_detached(signature.signature.data(), data, length, key.key.data());
    }
    if (rc != 0)
        return MinisignCheck::BadSignature;
    // The second message is the 64 signature bytes followed by the comment, so a 20-byte comment
    // makes 84 bytes. This ties the comment to this one signature: moved to another file, it no
    // longer verifies.
    std::vector<uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trustedComment.begin(), signature.trustedComment.end());
    if (crypto_sign_verify_detached(signature.globalSignature.data(), global.data(), global.size(),
                                    key.key.data()) != 0)
        return MinisignCheck::BadComment;
    return MinisignCheck::Ok;
}

void Minisign_GenerateKey(MinisignPublicKey& publicKey, MinisignSecretKey& secretKey) {
    // The id is random and not derived from the key, so both halves must receive the same one for
    // Minisign_Verify to match them.
    randombytes_buf(secretKey.keyId.data(), secretKey.keyId.size());
    crypto_sign_keypair(publicKey.key.data(), secretKey.key.data());
    publicKey.keyId = secretKey.keyId;
}

MinisignPublicKey Minisign_PublicKeyOf(const MinisignSecretKey& secretKey) {
    MinisignPublicKey key;
    key.keyId = secretKey.keyId;
    // The public key is already contained in the secret key, so this works without a key file.
    crypto_sign_ed25519_sk_to_pk(key.key.data(), secretKey.key.data());
    return key;
}

std::string Minisign_FormatPublicKey(const MinisignPublicKey& key) {
    // Same offsets as in Minisign_ParsePublicKey, which reads this text back.
    uint8_t raw[kPublicKeyBytes] = {'E', 'd'};
    std::memcpy(raw + 2, key.keyId.data(), 8);
    std::memcpy(raw + 10, key.key.data(), 32);
    return std::string(kUntrusted) + "minisign public key " + Minisign_KeyIdText(key.keyId) + "\n" +
           _base64(raw, sizeof raw) + "\n";
}

std::string Minisign_FormatSecretKey(const MinisignSecretKey& key,
                                     const std::optional<std::string>& password) {
    // The two zeros after "Ed" say that no password is used; salt and limits then stay zero as
    // well.
    uint8_t raw[kSecretKeyBytes] = {'E', 'd', 0, 0, 'B', '2'};
    uint8_t* keynum = raw + 54;
    std::memcpy(keynum, key.keyId.data(), 8);
    std::memcpy(keynum + 8, key.key.data(), 64);
    // Must come before the XOR below, since the checksum is taken over the plain key and is then
    // protected along with it.
    _secretChecksum(raw, key, keynum + 72);
    if (password) {
        raw[2] = 'S';
        raw[3] = 'c';
        // A new salt for each call gives a different stream even for the same password.
        randombytes_buf(raw + 6, 32);
        // These are lower than the limits up to which Minisign_ParseSecretKey accepts a file.
        const uint64_t opslimit = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_INTERACTIVE;
        const uint64_t memlimit = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_INTERACTIVE;
        _putLe64(raw + 38, opslimit);
        _putLe64(raw + 46, memlimit);
        uint8_t stream[kKeynumBytes];
        // An empty string tells the caller that the derivation failed; no key text is produced.
        if (!_keyStream(*password, raw + 6, opslimit, memlimit, stream))
            return "";
        for (size_t i = 0; i < kKeynumBytes; ++i)
            keynum[i] ^= stream[i];
        sodium_memzero(stream, sizeof stream);
    }
    std::string text = std::string(kUntrusted) + "minisign secret key " +
                       Minisign_KeyIdText(key.keyId) + "\n" + _base64(raw, sizeof raw) + "\n";
    // Without a password these bytes hold the key in the clear.
    sodium_memzero(raw, sizeof raw);
    return text;
}

bool Minisign_Sign(const MinisignSecretKey& key, const uint8_t* data, size_t length,
                   const std::string& trustedComment, std::string& signatureFile) {
    // A line break would push the rest of the comment onto the line where the parser expects the
    // global signature. `signatureFile` stays unchanged when this returns false.
    if (trustedComment.find_first_of("\r\n") != std::string::npos ||
        trustedComment.size() > kTrustedCommentMax)
        return false;
    uint8_t hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, data, length, nullptr, 0);
    // "ED" marks the hashed form; the plain "Ed" form is read but not written here.
    uint8_t raw[kSignatureBytes] = {'E', 'D'};
    std::memcpy(raw + 2, key.keyId.data(), 8);
    crypto_sign_detached(raw + 10, nullptr, hash, sizeof hash, key.key.data());
    // Bytes 10 to 73 are the signature just made, without algorithm and key id, exactly as
    // Minisign_Verify joins them.
    std::vector<uint8_t> global(raw + 10, raw + 74);
    global.insert(global.end(), trustedComment.begin(), trustedComment.end());
    uint8_t globalSig[64];
    crypto_sign_detached(globalSig, nullptr, global.data(), global.size(), key.key.data());
    // Four lines in the order Minisign_ParseSignature expects: comment, signature, trusted
    // comment, global signature.
    signatureFile = std::string(kUntrusted) + "signature from birdtool secret key\n" +
                    _base64(raw, sizeof raw) + "\n" + std::string(kTrusted) + trustedComment +
                    "\n" + _base64(globalSig, sizeof globalSig) + "\n";
    return true;
}
