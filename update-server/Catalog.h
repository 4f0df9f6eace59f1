// The reference update server's catalog: published BIRD images, the devices and models that
// have a current build, and recovery entries, as small text files under one directory
// (layout in README.md). Every write replaces a file atomically, so a CGI request running
// alongside a publish sees either the old or the new entry.
#pragma once

#include "StoreLock.h"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct CatalogImage {
    uint32_t build = 0;
    std::string version;
    std::string model;
    bool listed = true; // offered in build lists; unlisted images are served only on request
};

struct CatalogDevice {
    uint32_t serialNumber = 0;
    std::string model;
    std::string firmware; // identifier sent back as fw; the model when empty
    uint32_t build = 0;   // the device's own current build; 0: follow its model
};

struct CatalogRecovery {
    uint32_t serialNumber = 0;
    uint32_t build = 0;
};

// Thrown for catalog files that exist but cannot be read or written, and for bad input to
// the publishing commands.
class CatalogError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The catalog's write lock (an flock on CATALOG/.lock, made with the directory when needed),
// held while it lives: the files of one publish, device or recovery command are written
// while no other such command writes, so an image's .bird, .info and .minisig stay of one
// image. Waits up to timeoutMs for a running command; throws CatalogError when that time
// passes or the lock file cannot be made.
class CatalogWriteLock {
  public:
    explicit CatalogWriteLock(const std::string& root, uint32_t timeoutMs = 60000);

  private:
    StoreLock lock_;
};

// Text for the catalog's key=value files (versions, models, firmware identifiers) must hold
// no control characters or malformed UTF-8: a line break would write a key of its own.
// Throws CatalogError naming what (with the text escaped) when it does.
void CheckCatalogText(const std::string& text, const char* what);

class Catalog {
  public:
    // Reads and writes under `root`; nothing is touched until a call needs it.
    explicit Catalog(std::string root);

    // Lookups return nothing for entries that do not exist.
    std::optional<CatalogDevice> FindDevice(uint32_t serialNumber) const;
    std::optional<CatalogImage> FindImage(uint32_t build) const;
    std::optional<uint32_t> ModelBuild(const std::string& model) const;
    std::optional<CatalogRecovery> FindRecovery(const uint32_t fingerprint[4]) const;
    // All images, ordered by build number.
    std::vector<CatalogImage> Images() const;
    // The device's current build: its own, else its model's; 0 when neither is set.
    uint32_t CurrentBuild(const CatalogDevice& device) const;
    // The builds offered to a device: the listed images of its model, plus its own current
    // build whatever it is. Ordered by build number.
    std::vector<CatalogImage> BuildsFor(const CatalogDevice& device) const;
    // Path of the image file of a build (which may not exist).
    std::string ImagePath(uint32_t build) const;
    // The build's minisign signature file's text; nothing when the build has none.
    std::optional<std::string> Signature(uint32_t build) const;

    // Publishing. Each creates the directories it needs and throws CatalogError on failure,
    // also for text that CheckCatalogText refuses (before anything is written). Callers that
    // write more than one entry hold a CatalogWriteLock around them.
    // With a signature file the image is published with it (images/BBBB.bird.minisig);
    // without, any signature of an earlier image of that build is removed.
    void AddImage(const std::string& sourcePath, const CatalogImage& image,
                  const std::string& signaturePath = "");
    void SetDevice(const CatalogDevice& device);
    void SetModelBuild(const std::string& model, uint32_t build);
    void SetRecovery(const uint32_t fingerprint[4], const CatalogRecovery& entry);

    // The file holding the whole reply to a bird request of the build ("ok", the image in
    // base64, each on a line) as AddImage wrote it for the image now published; "" when
    // there is none for that image (published by other means, or by an older program).
    std::string EncodedReplyPath(uint32_t build) const;

    // Rewrites images/index, the list of every image's build and model that lets a builds
    // query read its model's entries only; AddImage calls it. The index holds the time the
    // images directory last changed: once the directory changes again (an image added or
    // removed by other means), the index is not used until it is written anew.
    void WriteIndex();

  private:
    std::string root_;
    std::string path(const std::string& dir, const std::string& name) const;
    // The builds of the model by the index; nothing when there is no index or it is stale.
    std::optional<std::vector<uint32_t>> indexedBuilds(const std::string& model) const;
};

// Key=value text, one pair a line, as the catalog stores its entries.
std::map<std::string, std::string> ParseKeyValues(const std::string& text);
std::string FormatKeyValues(const std::map<std::string, std::string>& values);
// Strict unsigned parsing: all digits of the base, 1 to maxDigits of them, value fits 32 bits.
std::optional<uint32_t> ParseNumber(const std::string& text, int base, size_t maxDigits);
