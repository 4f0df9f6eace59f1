// The orchestration object: one per run, it carries out every command of the tool. It owns
// no device, link or store between calls; each operation creates what it needs and releases
// it before returning. Every user message goes through the display.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "DeviceInfo.h"
#include "FirmwareSignature.h"
#include "SitePolicy.h"
#include "UpdateReport.h"
#include "UpdaterDisplayInterface.h"
#include "tDefs.h"

class StoreLock;

// Thrown for an image refused for its signature (after the refusal was shown).
class ImageRefusedError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Thrown for a stored image whose descriptor names another build than the one the run means
// to install (after the refusal was shown); what() names both builds.
class ImageMismatchError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// An image, or the failure that left none (the run records it with Updater::fail).
struct ImageLoad {
    BirdFile image;  // meaningful only when ok()
    Failure failure; // kind and message as the run reports them
    bool ok() const { return !failure.failed(); }
};

// Serial number used when no device serial number is known (fingerprint, recovery, a freshly
// started i.MX loader).
const uint32_t RECOVERY_PLACEHOLDER_SERIAL = 0xDEADDEAD;

// Processor family found by the last fingerprint step.
enum : uint8_t { CHIP_UNKNOWN = 0, CHIP_IMX = 1, CHIP_LPC = 2 };

class Updater {
  public:
    using BuildMap = std::map<std::string, std::string>; // build-number text -> version text

    // Keeps the server base URL, the updater directory (base of the store) and a reference
    // to the display, which must outlive the object.
    Updater(const std::string& serverUrl, const std::string& updaterDirectory,
            UpdaterDisplayInterface& display);

    // Devices reachable directly over the link type (USB or TCPIP; 0 searches both), each
    // with its version, build and name read; per-device failures sit in DeviceInfo::error.
    // Empty when nothing is found. With serial numbers in stopWhenSeen, the search ends as
    // soon as each of them has answered instead of waiting out the discovery window.
    std::vector<DeviceInfo> Discover_Devices(linkType type,
                                             const std::vector<uint32_t>& stopWhenSeen = {});
    // Devices on the I2C network behind the router with that serial number, reached over the
    // link type (0: looked up on USB, then TCPIP). Empty when the router is not found.
    std::vector<DeviceInfo> Discover_VCNetwork_Devices(uint32_t routerSerial, linkType type);

    // The builds the update server offers for the device; empty on failure (failure then
    // says why: the server could not be reached, or answered with an error).
    BuildMap Get_BuildList(uint32_t serialNumber);
    // The builds stored locally for the device; empty when there are none.
    BuildMap Get_BuildListLocal(uint32_t serialNumber);
    // Downloads a build ("" or "0": the latest) into the device's store directory. Returns
    // the build number downloaded, 0 on any failure.
    uint32_t Download_Firmware(uint32_t serialNumber, const std::string& build, bool overrideChecks,
                               bool no_cal);

    // Updates a running device with a stored build (0: the best known one) or the BIRD file
    // at birdPath; through the router with that serial number when it is non-zero. Returns
    // true when the device accepted the new firmware and was rebooted.
    bool Update_Firmware(uint32_t serialNumber, uint32_t build, const std::string& birdPath,
                         uint8_t moduleAddress, uint32_t routerSerial, bool overrideChecks);
    // After an update's reboot: reconnects to the device over the same transport (through the
    // router when routerSerial is not 0) until it answers or updateOptions.verifyTimeoutMs
    // ran out, and compares its running build with expectedBuild. Returns true when they are
    // equal; otherwise records verify-failed or device-lost.
    bool Verify_Running_Build(uint32_t serialNumber, uint32_t expectedBuild, uint8_t moduleAddress,
                              linkType transport, uint32_t routerSerial);
    // Loads the image for an update or recovery: from birdPath when given, else build.bird
    // from the device's store directory (downloading it first when allowed). Never throws: a
    // failure comes back in the result after its lines were shown, with kind image-mismatch
    // (the stored image's descriptor names another build than `build`; the message names
    // both) or image-invalid (no image could be loaded, or its signature was refused).
    ImageLoad load_bird(const std::string& action, const std::string& birdPath,
                        uint32_t serialNumber, uint32_t build, bool downloadAllowed);

    // Reads the chip fingerprint through its ROM bootloader on the serial port ("USB" for
    // the i.MX HID loader). Returns true when the four words are valid; sets chipFamily.
    bool Get_Fingerprint(Fingerprint& fingerprint, const std::string& serialPort,
                         uint32_t serialNumber, const std::string& birdPath, uint32_t baud,
                         bool reset);
    // A recovery port that cannot be opened (missing, no permission) is told as "cannot open
    // PORT: reason" and gives false; "USB" (the i.MX HID loader) is not a path and gives true.
    // Takes the port's host-wide lock for the rest of the run: a port another run holds is
    // refused at once (device-busy).
    bool Check_SerialPort(const std::string& serialPort);
    // Writes firmware back into a chip whose firmware no longer runs. Returns true on success.
    bool Recover_Firmware(const std::string& serialPort, uint32_t build, uint32_t baud,
                          uint32_t serialNumber, const std::string& birdPath, bool overrideChecks);

    // Appends an event ("download", "update", "verify", "recover") of the device to its
    // history (base/SSSSSSSS/.history) under the device's store lock: the builds from result,
    // the error from failure when ok is false. Nothing is written for a device the store does
    // not hold. False after showing "Failed to save history PATH: WHY" when the line could
    // not be written (or the lock not taken).
    bool Record_History(uint32_t serialNumber, const char* event, bool ok);

    // Chooses UEI byte transfers for the firmware transfers that follow.
    void Set_UEIBytes_Load(bool on) { ueiBytesLoad = on; }

    // Records why the running operation failed, unless a failure is recorded already (the
    // first one is the cause, later ones its consequences). Returns false.
    bool fail(ErrorKind kind, int64_t code = -1, const std::string& message = "");
    // Starts a new report: no failure, an empty result for the device.
    void Reset_Report(uint32_t serialNumber);

    // Behaviour of Update_Firmware beyond its arguments.
    struct UpdateOptions {
        bool dryRun = false; // stop before the first byte that changes the device
        bool verify = true;  // after the reboot, read the running build back (else a warning)
        uint32_t verifyTimeoutMs = 60000;
        bool skipCurrent = false; // a device that runs the chosen build is left alone
        // A build that the update chose itself (no build and no path given, or latestChosen)
        // and that is older than the running one is refused unless allowOlder is set.
        bool allowOlder = false;
        bool latestChosen = false; // the build given was the latest, not one the user named
    };
    UpdateOptions updateOptions;
    // Which builds may go on which model; Update_Firmware refuses the others before it sends
    // anything. Empty: no site policy.
    SitePolicy sitePolicy;
    // Where Update_Firmware connects (the device, or with a router the router), as discovery
    // found it; null: found by serial number on USB, then on TCP/IP. Not owned; must outlive
    // the update.
    const linkSpec* connectSpec = nullptr;
    // Whether a device that restarted into its loader may be looked for with a fresh USB
    // context (the update's reconnection); false while other threads use USB links.
    bool refreshUsbContext = true;

    // What the last operation found out, for reports to scripts.
    Failure failure;
    DeviceResult result;

    // Signed firmware. The trusted keys are every *.pub in trustedKeysDir and each file of
    // trustedKeyFiles, read once, on first use; only regular files are read. A trusted keys
    // directory that cannot be listed (other than the system's default one that does not
    // exist) refuses every image. With at least one key file configured (even
    // one that turns out unreadable: the rule then holds with the keys that remain), every
    // image used for an update or a recovery must be signed by a trusted key for its own
    // build and model; without any, images are used as they are.
    bool Signatures_Required();
    // Checks the image file that `loaded` came from against FILE.minisig and returns the image
    // loaded again from exactly the checked bytes. Returns `loaded` itself when no signature
    // is required. A refusal shows "Image FILE refused: REASON", records the failure (kind
    // image-unsigned or image-signature-invalid) and throws ImageRefusedError; with
    // allowUnsigned it shows a warning instead and goes on.
    BirdFile Check_Image_Signature(BirdFile loaded);
    // The same for the image file at path, loaded once, from the checked bytes; a file that
    // cannot be read or loaded throws std::runtime_error("Failed to load bird data") as the
    // BirdFile constructor does.
    BirdFile Check_Image_Signature(const std::string& path);
    // Checks downloaded image bytes against a downloaded signature file text the same way
    // (nothing as signature text: the server had none). True when the image may be stored.
    bool Check_Download_Signature(uint32_t build, const uint8_t* data, size_t length,
                                  const std::string* signatureText);

    std::string serverUrl;
    std::string updaterDirectory;
    UpdaterDisplayInterface& display;
    uint8_t chipFamily = CHIP_UNKNOWN; // set by Get_Fingerprint before it is read
    bool lpcEchoOn = true;             // the LPC chip's echo as Get_Fingerprint left it
    bool ueiBytesLoad = false;

    std::vector<std::string> trustedKeyFiles;
    std::string trustedKeysDir = VC_TRUSTED_KEYS_DIR;
    bool allowUnsigned = false;

  private:
    // The operations themselves; their public names add the history line.
    uint32_t _download_firmware(uint32_t serialNumber, const std::string& build,
                                bool overrideChecks, bool no_cal);
    bool _update_firmware(uint32_t serialNumber, uint32_t build, const std::string& birdPath,
                          uint8_t moduleAddress, uint32_t routerSerial, bool overrideChecks);
    bool _recover_firmware(const std::string& serialPort, uint32_t build, uint32_t baud,
                           uint32_t serialNumber, const std::string& birdPath, bool overrideChecks);

    // load_bird's steps; they throw (BirdLoadError, ImageRefusedError, ImageMismatchError,
    // std::runtime_error), which load_bird turns into its result.
    BirdFile load_image(const std::string& action, const std::string& birdPath,
                        uint32_t serialNumber, uint32_t build, bool downloadAllowed);
    // Reads the keys on first use; reports each key file that is not a public key.
    void _load_trusted_keys();
    // Shows a refusal (or, with allowUnsigned, a warning); true when the image may be used.
    bool _judge_signature(const std::string& what, FirmwareSignatureCheck result,
                          const std::string& reason, bool unsigned_);
    // False (after the failure was recorded and shown) when the trusted keys could not be
    // read: then no image is used, signed or not, --allow-unsigned or not.
    bool _trust_readable(const std::string& what);
    std::shared_ptr<StoreLock> portLock; // the recovery port's, taken by Check_SerialPort
    bool trustLoaded = false;
    std::string trustError; // why the trusted keys directory could not be read
    ErrorKind trustErrorKind = ErrorKind::None;
    bool trustConfigured = false;
    std::vector<TrustedKey> trustedKeys;
};
