// Feeds arbitrary bytes to the minisign signature parser and, for what parses, to the checks
// that follow it: the signature against a fixed key and data, and the firmware trusted
// comment's tokens.
#include "FirmwareSignature.h"
#include "Minisign.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = Minisign_Init();
    if (!ready)
        std::abort();
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string why;
    auto sig = Minisign_ParseSignature(text, why);
    if (!sig) {
        if (why.empty())
            std::abort(); // a refusal always says why
        return 0;
    }
    if (sig->trustedComment.find('\n') != std::string::npos)
        std::abort();

    // no key of ours made it: it must never verify
    MinisignPublicKey key;
    key.keyId = sig->keyId;
    static const uint8_t message[] = "firmware";
    if (Minisign_Verify(key, *sig, message, sizeof message) == MinisignCheck::Ok)
        std::abort();
    FirmwareSignature_ParseComment(sig->trustedComment);
    return 0;
}
