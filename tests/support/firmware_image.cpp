#include "firmware_image.h"

#include "process.h"

#include <stdexcept>

namespace vctest {

std::string SeededBytes::next(size_t n) {
    std::string b(n, '\0');
    for (auto& c : b)
        c = char(rng_());
    return b;
}

std::string identityRecord(uint32_t build, const std::string& version) {
    auto pad = [](std::string t) { return t.append(16 - t.size(), ' '); };
    return "VCFWINFO" + pad(std::to_string(build)) + pad(version);
}

void packBird(const std::string& image, const std::vector<std::string>& args) {
    std::vector<std::string> argv{binaryPath("tools/birdtool"), "pack", "-o", image};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = runProcess(argv);
    if (r.exitStatus != 0)
        throw std::runtime_error("birdtool: " + r.err);
}

} // namespace vctest
