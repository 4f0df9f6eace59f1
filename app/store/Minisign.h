// minisign key and signature files (Ed25519, checked and made with libsodium), so that a
// vendor signs firmware with the `minisign` program or with birdtool alike.
//
// Public key file:  "untrusted comment: ..." line, then base64("Ed" | key id[8] | key[32]).
// Secret key file:  "untrusted comment: ..." line, then base64("Ed" | kdf "Sc" or 0 0 | "B2" |
//                   salt[32] | opslimit[8 LE] | memlimit[8 LE] | key id[8] | key[64] |
//                   BLAKE2b-256 checksum[32]); with kdf "Sc" the last 104 bytes are XORed with
//                   scrypt(password, salt).
// Signature file:   "untrusted comment: ..." line, base64("Ed" or "ED" | key id[8] | sig[64]),
//                   "trusted comment: TEXT" line, base64(global sig[64]). "ED" signs the
//                   BLAKE2b-512 hash of the data, "Ed" the data itself; the global signature
//                   signs sig[64] | TEXT, so the trusted comment cannot be changed either.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

using MinisignKeyId = std::array<uint8_t, 8>;

struct MinisignPublicKey {
    MinisignKeyId keyId{};
    std::array<uint8_t, 32> key{};
};

struct MinisignSecretKey {
    MinisignKeyId keyId{};
    std::array<uint8_t, 64> key{}; // libsodium's Ed25519 secret key (seed | public key)
};

struct MinisignSignature {
    bool prehashed = true; // "ED": the data's BLAKE2b-512 hash is signed
    MinisignKeyId keyId{};
    std::array<uint8_t, 64> signature{};
    std::string trustedComment; // the text after "trusted comment: "
    std::array<uint8_t, 64> globalSignature{};
};

enum class MinisignCheck {
    Ok,
    UnknownKey,   // signed by another key than the one given
    BadSignature, // the data is not what was signed
    BadComment,   // the trusted comment is not what was signed
};

// Initialises libsodium (idempotent, thread-safe). False when it cannot start.
bool Minisign_Init();

// Parsers: each takes a file's whole text and returns the parsed record, or nothing with a
// reason in `why` (wrong lines, wrong base64, wrong length, wrong algorithm bytes). They never
// read outside `text` and accept "\r\n" line ends.
// A public key file, or its base64 line alone (as minisign -P takes it).
std::optional<MinisignPublicKey> Minisign_ParsePublicKey(std::string_view text, std::string& why);
std::optional<MinisignSignature> Minisign_ParseSignature(std::string_view text, std::string& why);
// A secret key file. A protected key asks `password` (called at most once; nothing means
// none was given) and fails on a wrong password through the key's checksum. KDF limits above
// the ones minisign itself uses are refused, so a crafted file cannot exhaust memory.
std::optional<MinisignSecretKey>
Minisign_ParseSecretKey(std::string_view text,
                        const std::function<std::optional<std::string>()>& password,
                        std::string& why);

// Checks data against a signature with one public key.
MinisignCheck Minisign_Verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                              const uint8_t* data, size_t length);

// The key id as minisign prints it (16 upper-case hex digits of the little-endian number).
std::string Minisign_KeyIdText(const MinisignKeyId& keyId);

// Making keys and signatures.
void Minisign_GenerateKey(MinisignPublicKey& publicKey, MinisignSecretKey& secretKey);
MinisignPublicKey Minisign_PublicKeyOf(const MinisignSecretKey& secretKey);
std::string Minisign_FormatPublicKey(const MinisignPublicKey& key);
// Protected with `password` (scrypt with interactive limits) when it is given, else
// unprotected (the "no KDF" form of minisign -W).
std::string Minisign_FormatSecretKey(const MinisignSecretKey& key,
                                     const std::optional<std::string>& password);
// A prehashed ("ED") signature file. The trusted comment must be one line; false (with
// nothing written) when it is not.
bool Minisign_Sign(const MinisignSecretKey& key, const uint8_t* data, size_t length,
                   const std::string& trustedComment, std::string& signatureFile);
