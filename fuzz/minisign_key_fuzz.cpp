// Feeds arbitrary bytes to the minisign key parsers: public keys (file or bare line) and
// secret keys. A protected secret key is asked for no password here, so the fuzzer exercises
// the parsing and never the (slow, memory-hungry) key derivation.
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

    // a parsed public key writes back to a file that parses to the same key
    if (auto key = Minisign_ParsePublicKey(text, why)) {
        auto again = Minisign_ParsePublicKey(Minisign_FormatPublicKey(*key), why);
        if (!again || again->key != key->key || again->keyId != key->keyId)
            std::abort();
    } else if (why.empty()) {
        std::abort(); // a refusal always says why
    }

    why.clear();
    auto noPassword = []() -> std::optional<std::string> { return std::nullopt; };
    if (auto secret = Minisign_ParseSecretKey(text, noPassword, why)) {
        // only an unprotected, self-consistent key gets here: its public half is the seed's
        if (Minisign_PublicKeyOf(*secret).key.size() != 32)
            std::abort();
    } else if (why.empty()) {
        std::abort();
    }
    return 0;
}
