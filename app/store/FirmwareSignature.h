// Signed BIRD images: the trusted comment that ties a minisign signature to one image's
// build and model, and the check of an image's bytes against its signature file and a set
// of trusted public keys.
//
// The trusted comment is space-separated key=value tokens, "build=3412 version=3.1.4
// model=VC-DAQ8"; a value's spaces and percent signs are written %20 and %25. Only build= and
// model= are checked (each must appear once and match the image's descriptor), so a signed
// old build cannot pose as a new one; other tokens are ignored.
#pragma once

#include "BirdFile.h"
#include "Minisign.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The signature file that belongs to an image: the image's path with ".minisig" appended.
std::string FirmwareSignature_PathFor(const std::string& imagePath);

// The descriptor's model field without its padding (empty without a descriptor).
std::string FirmwareSignature_Model(const BirdFile& image);
// "build=B version=V model=M" from the image's descriptor.
std::string FirmwareSignature_Comment(const BirdFile& image);
// The tokens of a trusted comment, percent-decoded. Nothing when a key appears twice or a
// token is not key=value with a valid escape.
std::optional<std::map<std::string, std::string>>
FirmwareSignature_ParseComment(const std::string& comment);

struct TrustedKey {
    std::string path; // the file it came from, for messages
    MinisignPublicKey key;
    std::string revokedBy; // "FILE:LINE" of the revocation list that names it; "" when not
};

enum class FirmwareSignatureCheck {
    Trusted,         // signed by one of the keys, comment matches the image
    Malformed,       // the signature file cannot be parsed
    UnknownKey,      // signed by a key that is not trusted
    BadSignature,    // the image (or the trusted comment) is not what was signed
    CommentMismatch, // validly signed, but for another build or model
    Revoked,         // signed by a key that a revocation list names
};

// Reads a revocation list: one key id per line (the 16 hexadecimal digits that end the first
// line of a minisign public key file), blank lines and text from '#' on ignored. Fills `ids`
// (upper-case id -> "FILE:LINE"); false with `error` naming the file and line of the first
// line that is not a key id. A list that does not exist holds no ids (true, `exists` false).
bool FirmwareSignature_ReadRevocations(const std::string& path,
                                       std::map<std::string, std::string>& ids, bool& exists,
                                       std::string& error);

// Checks the image's file bytes against the signature file's text with the trusted keys;
// `image` is those same bytes loaded, for its descriptor. `reason` says what was wrong in
// the user's words (empty when trusted); `signer` names the key file that matched.
FirmwareSignatureCheck FirmwareSignature_Check(const std::vector<TrustedKey>& keys,
                                               const uint8_t* data, size_t length,
                                               const std::string& signatureText,
                                               const BirdFile& image, std::string& reason,
                                               std::string* signer = nullptr);
