// The update server's catalog: reading and atomically replacing its text files.
#include "Catalog.h"

#include "TerminalText.h"
#include "UpdateServerRequest.h"
#include "base64.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string _hex8(uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// Whole file, or nothing when it does not exist; unreadable files are errors.
std::optional<std::string> _readFile(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::nullopt;
        throw CatalogError("cannot read " + path + ": " + std::strerror(errno));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in || !S_ISREG(st.st_mode))
        throw CatalogError("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void _ensureDir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        throw CatalogError("cannot create " + path + ": " + std::strerror(errno));
}

// Write a temporary file beside the target, flush it to disk, rename it over the target.
void _writeAtomically(const std::string& path, const std::string& data) {
    const std::string temp = path + ".tmp." + std::to_string(getpid());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        throw CatalogError("cannot write " + temp + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const std::string why = std::strerror(errno);
            close(fd);
            unlink(temp.c_str());
            throw CatalogError("cannot write " + temp + ": " + why);
        }
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0 || close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        unlink(temp.c_str());
        throw CatalogError("cannot replace " + path + ": " + why);
    }
}

std::string _fingerprintName(const uint32_t fp[4]) {
    return _hex8(fp[0]) + "-" + _hex8(fp[1]) + "-" + _hex8(fp[2]) + "-" + _hex8(fp[3]);
}

// Model names are free text: encode them into a plain file name ("m_" keeps "." and ".."
// from naming a directory).
std::string _modelName(const std::string& model) {
    return "m_" + UpdateServerRequest::EncodeQueryValue(model);
}

uint32_t _number(const std::map<std::string, std::string>& values, const char* key, int base) {
    auto it = values.find(key);
    if (it == values.end())
        return 0;
    return ParseNumber(it->second, base, base == 16 ? 8 : 10).value_or(0);
}

std::string _text(const std::map<std::string, std::string>& values, const char* key) {
    auto it = values.find(key);
    return it == values.end() ? "" : it->second;
}

} // namespace

std::map<std::string, std::string> ParseKeyValues(const std::string& text) {
    std::map<std::string, std::string> values;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0 || line[0] == '#')
            continue;
        values.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return values;
}

std::string FormatKeyValues(const std::map<std::string, std::string>& values) {
    std::string text;
    for (const auto& [key, value] : values)
        text += key + "=" + value + "\n";
    return text;
}

std::optional<uint32_t> ParseNumber(const std::string& text, int base, size_t maxDigits) {
    if (text.empty() || text.size() > maxDigits)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return std::nullopt;
        if (digit >= base)
            return std::nullopt;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        if (value > 0xFFFFFFFFu)
            return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

CatalogWriteLock::CatalogWriteLock(const std::string& root, uint32_t timeoutMs)
    : lock_(root + "/.lock") {
    _ensureDir(root);
    const bool held = lock_.Acquire(timeoutMs, [&] {
        std::fprintf(stderr, "update-server: waiting for another command to finish with %s\n",
                     TerminalSafe(root).c_str());
    });
    if (!held)
        throw CatalogError("cannot lock the catalog " + root + ": " +
                           (lock_.Busy() ? "another command holds it" : lock_.Error()));
}

void CheckCatalogText(const std::string& text, const char* what) {
    if (text.find('\t') != std::string::npos || TerminalSafe(text) != text)
        throw CatalogError(std::string(what) + " \"" + TerminalSafe(text) +
                           "\" holds control characters");
}

Catalog::Catalog(std::string root) : root_(std::move(root)) {}

std::string Catalog::path(const std::string& dir, const std::string& name) const {
    return root_ + "/" + dir + "/" + name;
}

std::string Catalog::ImagePath(uint32_t build) const {
    return path("images", std::to_string(build) + ".bird");
}

std::optional<std::string> Catalog::Signature(uint32_t build) const {
    return _readFile(ImagePath(build) + ".minisig");
}

std::optional<CatalogImage> Catalog::FindImage(uint32_t build) const {
    auto text = _readFile(path("images", std::to_string(build) + ".info"));
    if (!text || access(ImagePath(build).c_str(), R_OK) != 0)
        return std::nullopt;
    auto values = ParseKeyValues(*text);
    CatalogImage image;
    image.build = build;
    image.version = _text(values, "version");
    image.model = _text(values, "model");
    image.listed = _text(values, "listed") != "no";
    return image;
}

std::vector<CatalogImage> Catalog::Images() const {
    std::vector<uint32_t> builds;
    const std::string dir = root_ + "/images";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            const size_t dot = name.find(".info");
            if (dot == std::string::npos || dot + 5 != name.size())
                continue;
            if (auto build = ParseNumber(name.substr(0, dot), 10, 10))
                builds.push_back(*build);
        }
        closedir(d);
    }
    std::sort(builds.begin(), builds.end());
    std::vector<CatalogImage> images;
    for (uint32_t build : builds)
        if (auto image = FindImage(build))
            images.push_back(*image);
    return images;
}

std::optional<CatalogDevice> Catalog::FindDevice(uint32_t serialNumber) const {
    auto text = _readFile(path("devices", _hex8(serialNumber)));
    if (!text)
        return std::nullopt;
    auto values = ParseKeyValues(*text);
    CatalogDevice device;
    device.serialNumber = serialNumber;
    device.model = _text(values, "model");
    device.firmware = _text(values, "fw");
    if (device.firmware.empty())
        device.firmware = device.model;
    device.build = _number(values, "build", 10);
    return device;
}

std::optional<uint32_t> Catalog::ModelBuild(const std::string& model) const {
    if (model.empty())
        return std::nullopt;
    auto text = _readFile(path("models", _modelName(model)));
    if (!text)
        return std::nullopt;
    const uint32_t build = _number(ParseKeyValues(*text), "build", 10);
    if (build == 0)
        return std::nullopt;
    return build;
}

std::optional<CatalogRecovery> Catalog::FindRecovery(const uint32_t fingerprint[4]) const {
    auto text = _readFile(path("recovery", _fingerprintName(fingerprint)));
    if (!text)
        return std::nullopt;
    auto values = ParseKeyValues(*text);
    return CatalogRecovery{_number(values, "serial", 16), _number(values, "build", 10)};
}

uint32_t Catalog::CurrentBuild(const CatalogDevice& device) const {
    if (device.build != 0)
        return device.build;
    return ModelBuild(device.model).value_or(0);
}

namespace {

// When the images directory last changed, as the index records it.
std::string _imagesStamp(const std::string& dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return "";
    return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

} // namespace

namespace {

// The encoded reply of an image file belongs to that file: its name holds the image's inode,
// length and change time, so a replaced image (written anew and renamed, or rewritten in
// place with as many bytes) finds no reply of its own and is encoded per request.
std::string _encodedName(const std::string& image) {
    struct stat st;
    if (stat(image.c_str(), &st) != 0)
        return "";
    return image + ".reply-" + std::to_string(st.st_ino) + "-" + std::to_string(st.st_size) + "-" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

} // namespace

std::string Catalog::EncodedReplyPath(uint32_t build) const {
    const std::string name = _encodedName(ImagePath(build));
    return !name.empty() && access(name.c_str(), R_OK) == 0 ? name : "";
}

void Catalog::WriteIndex() {
    // the stamp is taken before the listing: a change during it makes the index stale
    const std::string dir = root_ + "/images";
    std::string text = "stamp=" + _imagesStamp(dir) + "\n";
    for (const auto& image : Images())
        text += std::to_string(image.build) + " " + image.model + "\n";
    // written beside the images directory, so that writing it does not change the directory
    _writeAtomically(root_ + "/images.index", text);
}

namespace {

// An index file as read: the models' builds, for the file of that inode, length and change
// time. Every write of the index replaces the file (a new inode), so a process that answers
// many requests (FastCGI) parses it once per publish instead of once per request.
struct ParsedIndex {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec changed{};
    std::string stamp;
    std::map<std::string, std::vector<uint32_t>> builds;
};

bool _sameFile(const ParsedIndex& index, const struct stat& st) {
    return index.device == st.st_dev && index.inode == st.st_ino && index.size == st.st_size &&
           index.changed.tv_sec == st.st_mtim.tv_sec && index.changed.tv_nsec == st.st_mtim.tv_nsec;
}

std::mutex indexLock;
std::map<std::string, ParsedIndex> parsedIndexes; // by the index file's path

} // namespace

std::optional<std::vector<uint32_t>> Catalog::indexedBuilds(const std::string& model) const {
    const std::string name = root_ + "/images.index";
    struct stat st;
    if (stat(name.c_str(), &st) != 0)
        return std::nullopt;
    std::lock_guard<std::mutex> hold(indexLock);
    ParsedIndex& index = parsedIndexes[name];
    if (!_sameFile(index, st)) {
        auto text = _readFile(name);
        if (!text)
            return std::nullopt;
        // the file read is the one stat saw unless it was replaced in between; then the
        // next request reads it again
        index = ParsedIndex{st.st_dev, st.st_ino, st.st_size, st.st_mtim, "", {}};
        std::istringstream in(*text);
        std::string line;
        std::getline(in, line);
        index.stamp = line;
        while (std::getline(in, line)) {
            const size_t space = line.find(' ');
            if (space == std::string::npos)
                continue;
            if (auto build = ParseNumber(line.substr(0, space), 10, 10))
                index.builds[line.substr(space + 1)].push_back(*build);
        }
    }
    if (index.stamp != "stamp=" + _imagesStamp(root_ + "/images"))
        return std::nullopt;
    auto found = index.builds.find(model);
    return found == index.builds.end() ? std::vector<uint32_t>{} : found->second;
}

std::vector<CatalogImage> Catalog::BuildsFor(const CatalogDevice& device) const {
    std::vector<CatalogImage> builds;
    auto keep = [&](const CatalogImage& image) {
        if ((image.listed && image.model == device.model) || image.build == device.build)
            builds.push_back(image);
    };
    // with a current index only the model's own entries are read, so that a catalog of
    // thousands of builds of many models answers as fast as a small one; without one (or
    // with a stale one) every entry is
    auto indexed = indexedBuilds(device.model);
    if (!indexed) {
        for (const auto& image : Images())
            keep(image);
        return builds;
    }
    if (device.build != 0)
        indexed->push_back(device.build);
    std::sort(indexed->begin(), indexed->end());
    indexed->erase(std::unique(indexed->begin(), indexed->end()), indexed->end());
    for (uint32_t build : *indexed)
        if (auto image = FindImage(build))
            keep(*image);
    return builds;
}

void Catalog::AddImage(const std::string& sourcePath, const CatalogImage& image,
                       const std::string& signaturePath) {
    CheckCatalogText(image.version, "version");
    CheckCatalogText(image.model, "model");
    auto data = _readFile(sourcePath);
    if (!data)
        throw CatalogError("no such image " + sourcePath);
    std::optional<std::string> signature;
    if (!signaturePath.empty()) {
        signature = _readFile(signaturePath);
        if (!signature)
            throw CatalogError("no such signature " + signaturePath);
    }
    _ensureDir(root_);
    _ensureDir(root_ + "/images");
    // the signature before the image: while the two change, a client sees a pair that does
    // not verify (and refuses it), never an old signature taken for a new image's
    const std::string sigPath = ImagePath(image.build) + ".minisig";
    if (signature)
        _writeAtomically(sigPath, *signature);
    else if (unlink(sigPath.c_str()) != 0 && errno != ENOENT)
        throw CatalogError("cannot remove " + sigPath + ": " + std::strerror(errno));
    // the image next: a listed .info always has its .bird beside it
    // earlier encoded replies of the build go first: none can outlive its image
    if (DIR* d = opendir((root_ + "/images").c_str())) {
        const std::string prefix = std::to_string(image.build) + ".bird.reply-";
        while (dirent* e = readdir(d))
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
                unlink((root_ + "/images/" + e->d_name).c_str());
        closedir(d);
    }
    _writeAtomically(ImagePath(image.build), *data);
    const std::string encoded = _encodedName(ImagePath(image.build));
    if (!encoded.empty())
        _writeAtomically(
            encoded,
            "ok\n" +
                base64_encode(reinterpret_cast<const unsigned char*>(data->data()), data->size()) +
                "\n");
    _writeAtomically(path("images", std::to_string(image.build) + ".info"),
                     FormatKeyValues({{"version", image.version},
                                      {"model", image.model},
                                      {"listed", image.listed ? "yes" : "no"}}));
    WriteIndex();
}

void Catalog::SetDevice(const CatalogDevice& device) {
    CheckCatalogText(device.model, "model");
    CheckCatalogText(device.firmware, "firmware identifier");
    _ensureDir(root_);
    _ensureDir(root_ + "/devices");
    std::map<std::string, std::string> values{{"model", device.model}};
    if (!device.firmware.empty() && device.firmware != device.model)
        values["fw"] = device.firmware;
    if (device.build != 0)
        values["build"] = std::to_string(device.build);
    _writeAtomically(path("devices", _hex8(device.serialNumber)), FormatKeyValues(values));
}

void Catalog::SetModelBuild(const std::string& model, uint32_t build) {
    if (model.empty())
        throw CatalogError("empty model name");
    CheckCatalogText(model, "model");
    _ensureDir(root_);
    _ensureDir(root_ + "/models");
    _writeAtomically(path("models", _modelName(model)),
                     FormatKeyValues({{"model", model}, {"build", std::to_string(build)}}));
}

void Catalog::SetRecovery(const uint32_t fingerprint[4], const CatalogRecovery& entry) {
    _ensureDir(root_);
    _ensureDir(root_ + "/recovery");
    _writeAtomically(path("recovery", _fingerprintName(fingerprint)),
                     FormatKeyValues({{"serial", _hex8(entry.serialNumber)},
                                      {"build", std::to_string(entry.build)}}));
}
