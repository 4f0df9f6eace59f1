// Signed firmware: the trusted keys, and the check every image passes before it is used for
// an update or a recovery, or stored after a download.
#include "Updater.h"
#include "path.h"

#include "AtomicFile.h"
#include "BirdFile.h"
#include "FirmwareSignature.h"
#include "Log.h"
#include "Minisign.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>

namespace {

using Level = UpdaterDisplayInterface::Level;

// The whole file, or nothing with the system's reason; only a regular file, opened without
// blocking.
std::optional<std::string> _read(const std::string& path, std::string& why) {
    return RegularFile_Read(path, why);
}

// The *.pub files of a directory, sorted. A directory that cannot be listed gives nothing
// with the system's errno in `error`.
std::vector<std::string> _key_files(const std::string& dir, int& error) {
    std::vector<std::string> files;
    error = 0;
    DIR* d = opendir(dir.c_str());
    if (!d) {
        error = errno;
        return files;
    }
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() <= 4 || name[0] == '.' || name.compare(name.size() - 4, 4, ".pub") != 0)
            continue;
        files.push_back(BuildPath(dir.c_str(), name.c_str(), nullptr));
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

void Updater::_load_trusted_keys() {
    if (trustLoaded)
        return;
    trustLoaded = true;
    // Only the system's directory may be missing ("no keys configured"); a directory that was
    // named, or one that exists and cannot be listed, fails closed: nothing is trusted and no
    // image is used until it can be read.
    int dirError = 0;
    std::vector<std::string> files = _key_files(trustedKeysDir, dirError);
    const bool named = trustedKeysDir != VC_TRUSTED_KEYS_DIR;
    if (dirError != 0 && (named || dirError != ENOENT)) {
        trustError =
            "cannot read trusted keys directory " + trustedKeysDir + ": " + std::strerror(dirError);
        trustErrorKind =
            dirError == EACCES || dirError == EPERM ? ErrorKind::Permission : ErrorKind::Usage;
        display.message(Level::Error, "Cannot read trusted keys directory %s: %s",
                        trustedKeysDir.c_str(), std::strerror(dirError));
    }
    // revoked keys: refused in every directory and for --trusted-key; a list that cannot be
    // read whole fails closed
    std::map<std::string, std::string> revoked;
    bool listed = false;
    std::string listError;
    if (trustError.empty() && !FirmwareSignature_ReadRevocations(trustedKeysDir + "/revoked.list",
                                                                 revoked, listed, listError)) {
        trustError = listError;
        trustErrorKind = ErrorKind::ImageSignatureInvalid;
        display.message(Level::Error, "Trusted keys not usable: %s", listError.c_str());
    }
    files.insert(files.end(), trustedKeyFiles.begin(), trustedKeyFiles.end());
    trustConfigured = !files.empty() || !trustError.empty();
    if (trustConfigured && !Minisign_Init()) {
        display.message(Level::Error, "Cannot check firmware signatures: libsodium does not start");
        return;
    }
    for (const std::string& file : files) {
        std::string why;
        auto text = _read(file, why);
        std::optional<MinisignPublicKey> key;
        if (text)
            key = Minisign_ParsePublicKey(*text, why);
        if (!key) {
            display.message(Level::Error, "Trusted key %s is not used: %s", file.c_str(),
                            why.c_str());
            continue;
        }
        const std::string id = Minisign_KeyIdText(key->keyId);
        const auto revocation = revoked.find(id);
        Log::log(DEBUG_Updater, "Trusted key %s (%s)%s\n", file.c_str(), id.c_str(),
                 revocation == revoked.end() ? "" : " is revoked");
        trustedKeys.push_back(
            {file, *key, revocation == revoked.end() ? std::string() : revocation->second});
    }
}

bool Updater::_trust_readable(const std::string& what) {
    if (trustError.empty())
        return true;
    fail(trustErrorKind, -1, what + " not used: " + trustError);
    display.message(Level::Error, "%s not used: %s", what.c_str(), trustError.c_str());
    return false;
}

bool Updater::Signatures_Required() {
    _load_trusted_keys();
    return trustConfigured;
}

bool Updater::_judge_signature(const std::string& what, FirmwareSignatureCheck result,
                               const std::string& reason, bool unsigned_) {
    if (result == FirmwareSignatureCheck::Trusted)
        return true;
    if (allowUnsigned) {
        display.message(Level::Error,
                        "Warning: %s is used without a trusted signature: %s "
                        "(--allow-unsigned)",
                        what.c_str(), reason.c_str());
        return true;
    }
    fail(unsigned_ ? ErrorKind::ImageUnsigned : ErrorKind::ImageSignatureInvalid, -1,
         what + " refused: " + reason);
    display.message(Level::Error, "%s refused: %s", what.c_str(), reason.c_str());
    return false;
}

BirdFile Updater::Check_Image_Signature(BirdFile loaded) {
    if (!Signatures_Required())
        return loaded;
    return Check_Image_Signature(loaded.filePath);
}

BirdFile Updater::Check_Image_Signature(const std::string& path) {
    const std::string what = "Image " + path;
    std::string why;

    // the bytes that will be used, read once
    auto bytes = _read(path, why);
    BirdFile checked;
    checked.filePath = path;
    if (!bytes ||
        !checked.LoadBytes(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size())) {
        const std::string problem = bytes ? checked.loadProblem : "cannot read it: " + why;
        Log::log(DEBUG_Updater, "Cannot load %s: %s\n", path.c_str(), problem.c_str());
        throw BirdLoadError("Failed to load bird data", path, problem);
    }
    if (!Signatures_Required())
        return checked;
    if (!_trust_readable(what))
        throw ImageRefusedError("trusted keys not readable");

    const std::string sigPath = FirmwareSignature_PathFor(path);
    auto signature = _read(sigPath, why);
    if (!signature) {
        if (!_judge_signature(what, FirmwareSignatureCheck::Malformed,
                              "no signature (" + sigPath + ": " + why + ")", true))
            throw ImageRefusedError("image refused");
        return checked;
    }
    std::string reason, signer;
    const FirmwareSignatureCheck result =
        FirmwareSignature_Check(trustedKeys, reinterpret_cast<const uint8_t*>(bytes->data()),
                                bytes->size(), *signature, checked, reason, &signer);
    if (result == FirmwareSignatureCheck::Malformed)
        reason = sigPath + ": " + reason;
    if (!_judge_signature(what, result, reason, false))
        throw ImageRefusedError("image refused");
    if (result == FirmwareSignatureCheck::Trusted)
        display.message(Level::Info, "Image %s is signed by %s", path.c_str(), signer.c_str());
    return checked;
}

bool Updater::Check_Download_Signature(uint32_t build, const uint8_t* data, size_t length,
                                       const std::string* signatureText) {
    if (!Signatures_Required())
        return true;
    const std::string what = "Downloaded build " + std::to_string(build);
    if (!_trust_readable(what))
        return false;
    if (!signatureText) {
        // kept: the rule is enforced where the image is used, and --allow-unsigned may use it
        display.message(Level::Error,
                        "Warning: the server has no signature for build %u; while trusted keys "
                        "are configured, updates refuse it unless --allow-unsigned is given",
                        build);
        return true;
    }
    BirdFile image;
    if (!image.LoadBytes(data, length))
        return true; // not an image at all: the store's own check refuses it
    std::string reason, signer;
    const FirmwareSignatureCheck result =
        FirmwareSignature_Check(trustedKeys, data, length, *signatureText, image, reason, &signer);
    if (!_judge_signature(what, result, reason, false))
        return false;
    if (result == FirmwareSignatureCheck::Trusted)
        display.message(Level::Info, "Build %u is signed by %s", build, signer.c_str());
    return true;
}
