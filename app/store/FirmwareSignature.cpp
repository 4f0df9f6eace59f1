// Signed images: the trusted comment's fields and the check against trusted keys.
#include "FirmwareSignature.h"

#include "AtomicFile.h"
#include "PercentDecode.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

// Only the blank, which separates tokens, and the percent sign, which starts an escape, need
// encoding: "1.2 b%" becomes "1.2%20b%25". An equals sign can stay, because the parser splits at
// the first one only.
std::string _encode(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == ' ')
            out += "%20";
        else if (c == '%')
            out += "%25";
        else
            out += c;
    }
    return out;
}

// Used for the mismatch message alone; a missing token shows as "(none)" so that the reader sees
// what the comment lacks.
std::string _describe(const std::map<std::string, std::string>& tokens) {
    auto value = [&](const char* key) {
        auto it = tokens.find(key);
        return it == tokens.end() ? std::string("(none)") : it->second;
    };
    return "build " + value("build") + ", model " + value("model");
}

} // namespace

std::string FirmwareSignature_PathFor(const std::string& imagePath) {
    return imagePath + ".minisig";
}

std::string FirmwareSignature_Model(const BirdFile& image) {
    // The loop never gets past the first descriptor: one that is too short gives an empty model,
    // without trying a later block.
    for (const BirdBlock& b : image.FindBlocks(BirdFile::BLOCK_DESCRIPTOR)) {
        if (b.length < BirdFile::DESCRIPTOR_SIZE)
            return "";
        // The model takes bytes 48 to 63 of the descriptor and need not end in a zero byte, hence
        // the fixed length of 16. The text is cut at the first zero and then loses its trailing
        // blanks: "ABC", two blanks, a zero and "xy" give "ABC".
        std::string model(reinterpret_cast<const char*>(b.content) + 48, 16);
        model = model.substr(0, model.find('\0'));
        while (!model.empty() && model.back() == ' ')
            model.pop_back();
        return model;
    }
    return "";
}

// Writes the form FirmwareSignature_ParseComment reads. Build and model come from the same calls
// that FirmwareSignature_Check compares with, so both sides must change together.
std::string FirmwareSignature_Comment(const BirdFile& image) {
    return "build=" + std::to_string(image.GetBuild()) + " version=" + _encode(image.GetVersion()) +
           " model=" + _encode(FirmwareSignature_Model(image));
}

// "build=12 model=A%20B note" gives build "12" and model "A B", and the bare word is ignored.
// Nothing at all is returned for a value that does not decode or a key that occurs twice, since
// either would leave the claim ambiguous.
std::optional<std::map<std::string, std::string>>
FirmwareSignature_ParseComment(const std::string& comment) {
    std::map<std::string, std::string> tokens;
    size_t start = 0;
    while (start < comment.size()) {
        size_t end = comment.find(' ', start);
        if (end == std::string::npos)
            end = comment.size();
        const std::string token = comment.substr(start, end - start);
        // Steps over the blank. After the last token start lies beyond the end, which finishes the
        // loop.
        start = end + 1;
        if (token.empty())
            continue;
        const size_t eq = token.find('=');
        if (eq == std::string::npos || eq == 0)
            continue; // minisign's own "timestamp:..." style tokens: ignored
        auto value = PercentDecode(token.substr(eq + 1));
        if (!value || !tokens.emplace(token.substr(0, eq), *value).second)
            return std::nullopt;
    }
    return tokens;
}

bool FirmwareSignature_ReadRevocations(const std::string& path,
                                       std::map<std::string, std::string>& ids, bool& exists,
                                       std::string& error) {
    std::string why;
    exists = false;
    struct stat st {};
    // Only a file that does not exist counts as "no list". Any other stat failure goes on to the
    // read, so that an unreadable list is reported as an error and not taken for an absent one.
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT)
        return true;
    exists = true;
    const std::optional<std::string> text = WholeFile_Read(path, why, 1024 * 1024);
    if (!text) {
        error = path + ": cannot read the revocation list: " + why;
        return false;
    }
    size_t start = 0;
    // Blank and comment lines are counted too, so the number in a message or in ids is the real
    // line of the file.
    for (int number = 1; start < text->size(); ++number) {
        size_t end = text->find('\n', start);
        if (end == std::string::npos)
            end = text->size();
        std::string line = text->substr(start, end - start);
        start = end + 1;
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos)
            continue;
        // Trimming the carriage return as well lets a list with CRLF line ends pass the
        // 16-character test.
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        const bool hex = line.size() == 16 && std::all_of(line.begin(), line.end(), [](char c) {
                             return std::isxdigit(static_cast<unsigned char>(c));
                         });
        if (!hex) {
            error = path + ":" + std::to_string(number) + ": [" + line +
                    "] is not a key id (16 hexadecimal digits)";
            return false;
        }
        // Upper case makes "ab" and "AB" the same key in the map.
        for (char& c : line)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        // emplace leaves an existing entry alone, so an id listed twice keeps the place of its
        // first line. Ids read before a bad line remain in the map even though the call then
        // fails.
        ids.emplace(line, path + ":" + std::to_string(number));
    }
    return true;
}

// The checks run from the signature's form through key id, signature and revocation to the
// comment, and the first failure sets reason and result. The comment is parsed only after the
// signature over it has been verified.
FirmwareSignatureCheck FirmwareSignature_Check(const std::vector<TrustedKey>& keys,
                                               const uint8_t* data, size_t length,
                                               const std::string& signatureText,
                                               const BirdFile& image, std::string& reason,
                                               std::string* signer) {
    reason.clear();
    std::string why;
    auto signature = Minisign_ParseSignature(signatureText, why);
    if (!signature) {
        reason = "malformed signature file: " + why;
        return FirmwareSignatureCheck::Malformed;
    }
    // every trusted key of the signature's key id is tried: a key id is only eight bytes, and
    // two keys (an old and a new one, or a stranger's) may share it
    const TrustedKey* match = nullptr;
    bool knownId = false;
    MinisignCheck outcome = MinisignCheck::UnknownKey;
    for (const TrustedKey& k : keys) {
        if (k.key.keyId != signature->keyId)
            continue;
        knownId = true;
        const MinisignCheck check = Minisign_Verify(k.key, *signature, data, length);
        if (check == MinisignCheck::Ok) {
            match = &k;
            break;
        }
        // A bad comment outranks a bad signature whichever key comes first: BadSignature then
        // BadComment ends as BadComment, and so does the reverse. The message thus reports the key
        // that got furthest.
        if (outcome == MinisignCheck::UnknownKey || check == MinisignCheck::BadComment)
            outcome = check;
    }
    if (!knownId) {
        reason = "signed by unknown key " + Minisign_KeyIdText(signature->keyId);
        return FirmwareSignatureCheck::UnknownKey;
    }
    if (!match) {
        switch (outcome) {
        // Ok cannot arrive here, because it sets match and ends the loop; it is listed so that the
        // switch covers each outcome.
        case MinisignCheck::Ok:
        case MinisignCheck::UnknownKey:
            reason = "signed by unknown key " + Minisign_KeyIdText(signature->keyId);
            return FirmwareSignatureCheck::UnknownKey;
        case MinisignCheck::BadSignature:
            reason = "bad signature (the image is not the one that was signed)";
            return FirmwareSignatureCheck::BadSignature;
        case MinisignCheck::BadComment:
            reason = "bad signature (the trusted comment is not the one that was signed)";
            return FirmwareSignatureCheck::BadSignature;
        }
    }
    // Set before the remaining checks, so the caller also learns the key file for a revoked key or
    // a mismatched comment. On earlier returns signer is left untouched.
    if (signer)
        *signer = match->path;
    if (!match->revokedBy.empty()) {
        reason = "key revoked: " + Minisign_KeyIdText(signature->keyId) + " (" + match->path +
                 ") is named in " + match->revokedBy;
        return FirmwareSignatureCheck::Revoked;
    }

    // the signed claim must name this image
    auto tokens = FirmwareSignature_ParseComment(signature->trustedComment);
    const std::string model = FirmwareSignature_Model(image);
    const std::string build = std::to_string(image.GetBuild());
    // Values are compared as text, so "build=012" does not match build 12. The count tests come
    // first because operator[] would add a missing key, and _describe would then show an empty
    // value instead of "(none)".
    if (!tokens || tokens->count("build") == 0 || tokens->count("model") == 0 ||
        (*tokens)["build"] != build || (*tokens)["model"] != model) {
        reason = "trusted comment does not match the image: it names " +
                 (tokens ? _describe(*tokens) : std::string("no valid build and model")) +
                 ", the image is build " + build + ", model " + (model.empty() ? "(none)" : model);
        return FirmwareSignatureCheck::CommentMismatch;
    }
    return FirmwareSignatureCheck::Trusted;
}
