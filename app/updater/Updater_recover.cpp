// Recovery through the processors' ROM bootloaders: the chip's fingerprint, the recovery
// build the server keeps for it, and the firmware written back (LPC: straight into flash over
// the serial ISP protocol; i.MX: a loader started in RAM over SDP).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <stdexcept>
#include <vector>

#include "BirdFile.h"
#include "HID_SDPLoader.h"
#include "ImageGate.h"
#include "Interruption.h"
#include "Log.h"
#include "Module.h"
#include "NXPSerial.h"
#include "SDPLoader.h"
#include "StoreLock.h"
#include "Serial_SDPLoader_unix.h"
#include "SystemClass.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "Updater_download.h"
#include "Updater_history.h"
#include "Updater_internal.h"
#include "Vellicore-C.h"
#include "unix_time.h"

using Tornvale::Vellicore::Module;
using Tornvale::Vellicore::SystemClass;

namespace {

// Sector numbers are inclusive: Prepare and Erase from 0 to 29 cover 30 sectors.
const uint32_t sFlashLastSector = 29;
// Both i.MX connection loops sleep 1000 ms after a failed try, so 15 tries last at least 15
// seconds before they give up.
const int sConnectAttempts = 15;
const uint8_t sOptionIdentifier = 39;
// Largest piece staged in RAM for one copy to flash. It is a multiple of 4, so within a block only
// the last piece can need padding: 10000 bytes go as 4096, 4096 and 1808.
const uint32_t sPieceSize = 4096;
const uint16_t sImxVendor = 0x1FC9, sImxProduct = 0x0130;

// What a stopped recovery leaves, for its message and record.
const char* const kLpcUnchanged = "nothing was written; the chip is unchanged";
const char* const kLpcPart = "the chip's flash is written only in part; it waits in its ROM "
                             "bootloader: run the same recovery again to finish";
const char* const kImxNeedsReset =
    "the recovery loader runs in the chip's RAM and the firmware is not (wholly) written: reset "
    "(power-cycle) the chip, then run the recovery again";

// Reads four bytes, most significant first: 20 00 10 00 gives 0x20001000. The casts come before
// the shifts so that a first byte of 0x80 or more does not shift into the sign bit of an int.
// Callers check that four bytes are there.
uint32_t _be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Asks for the chip's identifier over the serial ISP: open the port, synchronise, then read the
// four words. Any failing step returns false with fingerprint and echo untouched, which lets
// Get_Fingerprint go on to the i.MX probe. Failures go to the log and not to the display, since an
// i.MX chip is expected to fail here.
bool _get_fingerprint_lpc(const std::string& serialPort, uint32_t baud, Fingerprint& fingerprint,
                          bool& echo) {
    NXPSerialClass isp;
    tErr e = isp.Connect(serialPort.c_str(), baud);
    if (e != tErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", static_cast<int>(e));
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    e = isp.Sync();
    if (e != tErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n",
                 static_cast<int>(e));
        return false;
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (isp.GetDeviceID() != tErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    // The words keep the order the ISP gave them; the i.MX probe stores its words in reverse.
    for (int i = 0; i < 4; ++i)
        fingerprint.words[i] = isp.deviceId[i];
    echo = isp.echoOn; // a chip found in command mode keeps the echo it had
    return true;
}

// Puts the loader image into the chip's RAM and starts it. tErrNotReady means the transport did
// not initialise; tErrConnection means a block was too short for its address or was not accepted.
// Blocks sent before a failure are not taken back.
tErr _transfer_recovery_loader(UpdaterDisplayInterface&, const BirdFile& image,
                               const std::string& serialPort) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    SDPLoader loader;
    SDPLoader_Interface* transport =
        serialPort == "USB"
            ? static_cast<SDPLoader_Interface*>(new HID_SDPLoader(sImxVendor, sImxProduct))
            : new Serial_SDPLoader(serialPort);
    loader.setLoader(transport);
    if (loader.init() != 0)
        return tErrNotReady;

    // loader blocks: a big-endian load address, then the image
    int counter = 0;
    for (const BirdBlock& block : image.FindBlocks(BirdFile::BLOCK_LOADER)) {
        // This test must come before the payload is built: with fewer than 4 bytes the address
        // read would run past the block and the payload's start would lie behind its end.
        if (block.length < 4)
            return tErrConnection;
        uint32_t address = _be32(block.content);
        std::vector<uint8_t> payload(block.content + 4, block.content + block.length);
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\n", counter,
                 payload.size(), static_cast<int>(address));
        if (loader.writeLoader(std::move(payload), address) != 0)
            return tErrConnection;
        ++counter;
    }

    // start
    uint32_t start = IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS;
    // The default start address holds unless the image brings its own. Only the first
    // start-address block counts, and one shorter than 4 bytes is passed over.
    std::vector<BirdBlock> starts = image.FindBlocks(BirdFile::BLOCK_START_ADDRESS);
    if (!starts.empty() && starts[0].length >= 4)
        start = _be32(starts[0].content);
    loader.startLoader(start);
    return tErrNone;
}

// Reads an i.MX chip's identifier by way of a loader, because the words are queried from firmware
// running on the chip. The loader image comes from the named file, the store or a download; it
// passes the signature check and the gate, is started in RAM, and is then found again on USB.
// Success without reset leaves that loader running.
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater,
                          const std::string& serialPort, uint32_t serialNumber,
                          const std::string& birdPath, Fingerprint& fingerprint, bool reset) {
    // store and device
    std::unique_ptr<UpdaterStore> store;
    try {
        store = std::make_unique<UpdaterStore>(updater.updaterDirectory.c_str());
    } catch (const std::exception& ex) {
        display.message(UpdaterDisplayInterface::Error,
                        "Failed to Create UpdaterStore in: %s - Exception: %s",
                        "_get_fingerprint_imx", ex.what());
        return false;
    }
    // From here one number serves the store lookup, the download and the USB search, so a chip
    // whose serial number is unknown shares the placeholder's store entry.
    if (serialNumber == 0)
        serialNumber = RECOVERY_PLACEHOLDER_SERIAL;
    UpdaterStoreItem device;
    bool found = store->FindDevice(serialNumber, &device);
    if (found)
        Download_HistoryReadable(display, device);

    // which loader image
    std::string fileName;
    // A loader file named by the user is accepted only together with a real serial number. Passing
    // the placeholder itself counts as giving none.
    if (!birdPath.empty()) {
        if (serialNumber == RECOVERY_PLACEHOLDER_SERIAL) {
            display.message(UpdaterDisplayInterface::Error,
                            "Add serial number or remove the bird filename to use a default "
                            "recovery image.");
            return false;
        }
    } else if (found) {
        fileName = device.settings.GetString("LATEST_DOWNLOAD", "");
    } else {
        // The download is a side step of the probe, so its messages are kept off the display. They
        // are switched on again below whether or not a build number came back.
        display.mute_messages(true);
        Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
        uint32_t b = updater.Download_Firmware(serialNumber, "", false, false);
        if (b != 0) {
            fileName = std::to_string(b) + ".bird";
            // The first lookup found nothing to put into device, so it is repeated once the
            // download has brought a build; the image is read through device below.
            found = store->FindDevice(serialNumber, &device);
        }
        display.mute_messages(false);
    }

    // load it
    BirdFile image;
    try {
        // Both sources pass through the same signature check. Its exceptions, and those from
        // reading the file, end the probe here before anything has been sent to the chip.
        image = updater.Check_Image_Signature(
            birdPath.empty() ? device.ReadBirdFile(fileName.c_str()) : BirdFile(birdPath.c_str()));
    } catch (const std::runtime_error& ex) {
        Log::log(DEBUG_APP, "%s", ex.what());
        return false;
    }
    if (!LoadBird_PassesGate(display, image, ImageUse::RecoveryLoader, nullptr))
        return false;
    if (_transfer_recovery_loader(display, image, serialPort) != tErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }

    // the started loader enumerates on USB; a fresh USB context every third try sees it
    Module module(0, 0);
    if (Discover_DisableEther(module, display) != tErrNone)
        return false;
    bool connected = false;
    for (int attempt = 1; attempt <= sConnectAttempts && !connected; ++attempt) {
        // Tries 3, 6, 9, 12 and 15 drop the USB context before they search.
        if (attempt % 3 == 0) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            Vellicore_libusb_exit();
        }
        module.discoverAndConnect(USB, serialNumber);
        connected = module.isConnected();
        if (!connected)
            tTime_MSSleep(1000);
    }
    if (!connected) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }

    // its identifier, word i into word 3 - i
    SystemClass system;
    system.init(&module, 0);
    for (uint8_t i = 0; i < 4; ++i) {
        uint32_t word = 0;
        // One unreadable word fails the whole probe, although words already stored stay in
        // fingerprint. Callers must use it only after a true result.
        if (system.getUEI32(sOptionIdentifier, i, &word) != tErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", i);
            return false;
        }
        fingerprint.words[3 - i] = word;
    }
    // _recover_firmware passes false here, because _recover_firmware_imx connects to this same
    // running loader; a reset would end it.
    if (reset)
        system.reset();
    return true;
}

// Sends the firmware through the RAM loader that _get_fingerprint_imx left running, so that step
// must have succeeded without a reset. The result is false both when no connection was made and
// when the transfer failed or was stopped; the caller asks InterruptionRequested to tell a stop
// apart.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, const BirdFile& image,
                           uint32_t serialNumber, bool ueiBytes) {
    // the loader started by the fingerprint step, under the placeholder or its own number
    Module module(0, 0);
    bool connected = false;
    // When link sharing cannot be switched off, the loop is skipped and connected stays false, so
    // the error below covers this case too.
    if (Discover_DisableEther(module, display) == tErrNone) {
        for (int attempt = 0; attempt < sConnectAttempts && !connected; ++attempt) {
            module.discoverAndConnect(USB, RECOVERY_PLACEHOLDER_SERIAL);
            if (!module.isConnected())
                module.discoverAndConnect(USB, serialNumber);
            connected = module.isConnected();
            if (!connected)
                tTime_MSSleep(1000);
        }
    }
    if (!connected) {
        display.message(UpdaterDisplayInterface::Error, "Could not connect to device");
        return false;
    }
    // The module is attached directly over USB, so throughRouter is false.
    if (Update_TransferFirmware(display, module, image, false, ueiBytes) != tErrNone) {
        display.message(UpdaterDisplayInterface::Error, "Failed to transfer firmware");
        return false;
    }
    return true;
}

// Erases the flash and writes the image's firmware blocks over the serial ISP. The caller must
// have decoded the blocks with the chip's fingerprint first. False with stopped still null is a
// failure; false with stopped set is a stop by signal, and stopped then points to a constant text
// saying how the chip was left.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, const BirdFile& image,
                           const std::string& serialPort, uint32_t baud, const Fingerprint&,
                           bool echo, const char*& stopped) {
    stopped = nullptr;
    NXPSerialClass isp;
    if (isp.Connect(serialPort.c_str(), baud) != tErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", serialPort.c_str());
        return false;
    }
    isp.echoOn = echo; // the same chip, still in the state the fingerprint step found

    // unlock, then the whole flash prepared and erased
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    // The ISP takes these steps in a fixed order: unlock, prepare the sectors, then erase. An
    // erase without the unlock and the prepare is refused.
    if (isp.Unlock() != tErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if (isp.Prepare(0, sFlashLastSector) != tErrNone) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        return false;
    }
    // Last moment at which a stop costs nothing: unlocking and preparing change no flash, whereas
    // the erase below removes the old firmware.
    if (InterruptionRequested()) {
        stopped = kLpcUnchanged;
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    // All sectors are erased in one go, so the write loop below only prepares and copies. From
    // here until the last block is written, the chip has no complete firmware.
    if (isp.Erase(0, sFlashLastSector) != tErrNone) {
        Log::log(DEBUG_Network, "Could not erase\n");
        return false;
    }

    // firmware blocks, in pieces through the staging RAM; a chip that keeps its echo on
    // would answer differently from what the writes expect
    if (isp.SetEcho(false) != tErrNone) {
        display.message(UpdaterDisplayInterface::Error,
                        "Recovery Error: the chip refused to turn its echo off");
        return false;
    }
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", image.filePath.c_str());
    // what is written: the gate let through only images whose end marker (if any) comes
    // last, and a block of its address alone has nothing to write
    std::vector<BirdBlock> blocks;
    // Blocks are filtered before they are counted, so that total matches the number of transfers
    // shown. The length test also keeps the subtraction of 4 below from wrapping around.
    for (const BirdBlock& block : image.FindBlocks(BirdFile::BLOCK_FIRMWARE))
        if (!ImageGate_IsLpcEndMarker(block) && block.length > 4)
            blocks.push_back(block);
    const int total = static_cast<int>(blocks.size());
    int k = 1, bytes = 0;
    for (const BirdBlock& block : blocks) {
        // The first 4 bytes of the content are the address, which block.address already holds. A
        // length of 10004 leaves 10000 bytes to write.
        uint32_t size = block.length - 4;
        const uint8_t* data = block.content + 4;
        display.message(UpdaterDisplayInterface::Info,
                        "Transferring firmware block %d of %d, %d bytes", k, total,
                        static_cast<int>(size));
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n",
                 static_cast<int>(size), block.address);
        // flashAddress and offset advance together by the same amount, so flashAddress is
        // block.address plus offset at the top of each round.
        uint32_t flashAddress = block.address, offset = 0;
        while (offset < size) {
            // Asked once per piece and before its first command, so a signal during a piece lets
            // its write, prepare and copy finish.
            if (InterruptionRequested()) {
                // between two pieces: the chip waits for its next command, and with its echo
                // back on it is as a fresh one to the next recovery
                display.display_progress(false);
                isp.SetEcho(true);
                stopped = kLpcPart;
                return false;
            }
            uint32_t piece = size - offset < sPieceSize ? size - offset : sPieceSize;
            Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n",
                     static_cast<int>(piece), flashAddress);
            Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n",
                     static_cast<int>(piece), NXPSerialClass::WRITE_ADDRESS);
            // the ISP moves whole words: a piece that does not end on one is padded with
            // erased-flash bytes, which leave the flash beyond the image as it is
            uint32_t padded = (piece + 3) & ~3u;
            std::vector<uint8_t> staging(data + offset, data + offset + piece);
            staging.resize(padded, 0xFF);
            // Each piece goes to the same RAM address, so it must be copied to flash before the
            // next one replaces it.
            if (isp.Write(NXPSerialClass::WRITE_ADDRESS, padded, staging.data()) != tErrNone) {
                Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
                return false;
            }
            uint32_t first = NXPSerialClass::SectorFromAddress(flashAddress);
            // The sector of the last byte written, hence the minus 1: 4096 bytes from 0x1000 end
            // at 0x1FFF, and 0x2000 must not draw in a further sector. The piece holds at least
            // one byte, because the loop runs only while offset is below size.
            uint32_t last = NXPSerialClass::SectorFromAddress(flashAddress + piece - 1);
            Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n",
                     static_cast<int>(first), static_cast<int>(last));
            // The prepare at the start does not last: the ISP protects sectors again after an
            // erase or a copy, so the sectors a piece touches are prepared right before its copy.
            if (isp.Prepare(first, last) != tErrNone) {
                Log::log(DEBUG_Updater, "\t Prepare failed\n");
                return false;
            }
            // The ISP copies only certain block sizes, so the length comes from CopyLength and not
            // from piece or padded.
            uint32_t copy = NXPSerialClass::CopyLength(piece);
            Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copy),
                     NXPSerialClass::WRITE_ADDRESS, flashAddress);
            if (isp.CopyToFlash(flashAddress, NXPSerialClass::WRITE_ADDRESS, copy) != tErrNone) {
                Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
                return false;
            }
            // The advance is by piece, the image bytes consumed, and not by padded or copy;
            // otherwise the next piece would skip image data.
            flashAddress += piece;
            offset += piece;
            display.update_transfer(static_cast<double>(offset) / size, offset, size);
        }
        display.display_progress(false);
        // This counts whole blocks including their 4 address bytes: two blocks with 1000 data
        // bytes each are reported as 2008 bytes.
        bytes += static_cast<int>(block.length);
        ++k;
    }
    // k started at 1 as the number to show, so k - 1 is the count of finished blocks, and 0 when
    // there were none.
    display.message(UpdaterDisplayInterface::Info, "Transferred %d blocks, %d total bytes", k - 1,
                    bytes);

    // echo back on, then start the new firmware: the recovery went through only when the
    // chip took both
    tErr e = isp.SetEcho(true);
    if (e != tErrNone) {
        display.message(UpdaterDisplayInterface::Error,
                        "Recovery Error transfering data to device ==> [%d, %s]",
                        static_cast<int>(e), tError_GetErrorText(e));
        return false;
    }
    display.message(UpdaterDisplayInterface::Info, "Rebooting Device");
    e = isp.ExecuteFrom(0);
    if (e != tErrNone) {
        display.message(UpdaterDisplayInterface::Error,
                        "Recovery Error: the chip did not start the firmware ==> [%d, %s]",
                        static_cast<int>(e), tError_GetErrorText(e));
        return false;
    }
    return true;
}

// A recovery that a signal stopped: the chip's state said and recorded (for a known device,
// as its LAST_ATTEMPT). Returns false.
bool _stop_recovery(Updater& updater, const std::string& image, const std::string& state) {
    UpdaterDisplayInterface& display = updater.display;
    display.message(UpdaterDisplayInterface::Error, "Recovery stopped by %s: %s",
                    InterruptionSignalName(), state.c_str());
    // Serial number 0 means that no device is known yet, so there is no store entry to record the
    // attempt in.
    if (updater.result.serial != 0) {
        // An exception from the store is shown and goes no further, so the run still ends as
        // cancelled with the chip's state in its message.
        try {
            UpdaterStore store(updater.updaterDirectory.c_str());
            UpdaterStoreItem device = store.AddDevice(updater.result.serial);
            // The image is empty when the stop came before one was loaded; the record then says
            // "none".
            History_RecordAttempt(display, device, image.empty() ? std::string("none") : image,
                                  "recovery stopped: " + state);
        } catch (const std::exception& e) {
            display.message(UpdaterDisplayInterface::Error, "Failed to save history %s", e.what());
        }
    }
    return updater.fail(ErrorKind::TransferFailed, tErrCancel,
                        std::string("stopped by ") + InterruptionSignalName() + ": " + state);
}

} // namespace

// Checks that the port can be used and takes its lock, before the first byte is sent to the chip.
// "USB" has no port to check or lock and passes at once.
bool Updater::Check_SerialPort(const std::string& serialPort) {
    if (serialPort == "USB")
        return true;
    // asked without opening: opening a terminal can toggle its modem lines, which some
    // boards wire to the chip's reset
    if (access(serialPort.c_str(), R_OK | W_OK) != 0) {
        // errno is saved first, since the message call may change it before the failure kind is
        // chosen. EACCES and EPERM count as a permission problem; others, such as ENOENT for a
        // missing port, as a device not found.
        const int why = errno;
        display.message(UpdaterDisplayInterface::Error, "cannot open %s: %s", serialPort.c_str(),
                        strerror(why));
        return fail(why == EACCES || why == EPERM ? ErrorKind::Permission
                                                  : ErrorKind::DeviceNotFound);
    }
    // one run at a time on a port: the lock is held until this object goes, across the
    // fingerprint and the recovery (each open of the port is exclusive besides)
    std::string why;
    const std::string lockPath = StoreLock::PortPath(serialPort, why);
    // A repeated check of the same port keeps the lock this object already holds and does not try
    // to take it a second time.
    if (lockPath.empty() || (portLock && portLock->Held() && portLock->Path() == lockPath))
        return true; // not a terminal: opening it says what is wrong
    // The new lock stays local until it is acquired. A failed attempt therefore leaves an earlier
    // portLock as it was, and only success replaces it.
    auto lock = std::make_shared<StoreLock>(lockPath);
    if (!lock->TryAcquire()) {
        if (lock->Busy()) {
            display.message(UpdaterDisplayInterface::Error,
                            "Serial port %s is busy: another Updater run is using it; nothing "
                            "was sent",
                            serialPort.c_str());
            return fail(ErrorKind::DeviceBusy, -1, "serial port " + serialPort + " is busy");
        }
        display.message(UpdaterDisplayInterface::Error, "Cannot create lock file %s: %s",
                        lock->Path().c_str(), lock->Error().c_str());
        return fail(ErrorKind::Permission);
    }
    portLock = lock;
    return true;
}

// Finds the chip family by trying: an answer to the serial ISP means LPC, and whatever does not
// answer is treated as i.MX. chipFamily is set before the i.MX probe, so it reads CHIP_IMX even
// after that probe has failed. lpcEchoOn is updated only by a successful LPC probe and is needed
// later for the write.
bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& serialPort,
                              uint32_t serialNumber, const std::string& birdPath, uint32_t baud,
                              bool reset) {
    if (_get_fingerprint_lpc(serialPort, baud, fingerprint, lpcEchoOn)) {
        chipFamily = CHIP_LPC;
        return true;
    }
    chipFamily = CHIP_IMX;
    return _get_fingerprint_imx(display, *this, serialPort, serialNumber, birdPath, fingerprint,
                                reset);
}

// Runs a recovery in order: port check, fingerprint, server lookup, image, then the write for the
// chip family found. Everything that can refuse the image comes before the first change to flash.
// Stop requests are looked at between these steps, and the text for a sudden end is changed as the
// risk to the chip grows.
bool Updater::_recover_firmware(const std::string& serialPort, uint32_t build, uint32_t baud,
                                uint32_t serialNumber, const std::string& birdPath, bool) {
    // Taken before the port check, so the time shown at the end includes the fingerprint, the
    // lookup and a possible download.
    uint64_t start = tTime_GetMSTicks();

    // fingerprint, always at 115200
    if (!Check_SerialPort(serialPort))
        return false;
    // from here on a first SIGINT or SIGTERM stops at the next safe point
    InterruptionScope stoppable;
    Interruption_SetSuddenEnd("Ended at once: the chip may be left in the middle of a command; "
                              "reset (power-cycle) it before recovering it again\n");
    result.serial = serialNumber;
    Fingerprint fingerprint{};
    // The final false keeps an i.MX loader running for the write step. The caller's baud applies
    // only to the LPC write.
    if (!Get_Fingerprint(fingerprint, serialPort, serialNumber, birdPath, 115200, false)) {
        display.message(UpdaterDisplayInterface::Error, "Could not get Device Identifier");
        // a loader download on the way counts less than the silent chip; a loader the trust
        // check refused is the cause itself
        if (!failure.imageRefused())
            failure = Failure();
        return fail(ErrorKind::NoResponse);
    }

    // The two families differ here: an LPC chip has only been asked for its identifier, while an
    // i.MX chip already runs the loader in RAM and needs a reset.
    if (InterruptionRequested())
        return _stop_recovery(*this, "", chipFamily == CHIP_LPC ? kLpcUnchanged : kImxNeedsReset);

    // which device and build the chip belongs to
    uint32_t recoveryBuild = 0;
    // A named file needs no lookup, so the server is not asked; recoveryBuild then stays 0 unless
    // the caller gave a build.
    if (birdPath.empty()) {
        if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, serialNumber, recoveryBuild,
                                                  serverUrl.c_str())) {
            display.message(UpdaterDisplayInterface::Error,
                            "Failed to retrieve recovery information from Tornvale server");
            return fail(ErrorKind::ServerError);
        }
    }
    // A build given by the caller wins over the server's: with 1200 from the server and 1100
    // given, 1100.bird is loaded. The server has still been asked, because its answer ties the
    // chip to a device.
    if (build != 0)
        recoveryBuild = build;
    result.serial = serialNumber;

    // the image
    ImageLoad load = load_bird("Recovering", birdPath, serialNumber, recoveryBuild, true);
    if (!load.ok())
        return fail(load.failure.kind, -1, load.failure.message);
    BirdFile image = std::move(load.image);
    if (!LoadBird_PassesGate(display, image,
                             chipFamily == CHIP_LPC ? ImageUse::RecoveryLpc : ImageUse::RecoveryImx,
                             "Failed to load bird file"))
        return fail(ErrorKind::ImageInvalid);
    if (image.hasSerialNumberBlock) {
        display.message(UpdaterDisplayInterface::Error,
                        "Updater does not support offline recovery");
        return fail(ErrorKind::ImageInvalid);
    }
    result.image = image.filePath;

    // Last check before the write, after a load that may have included a long download. The chip
    // is still in the state the fingerprint step left it in.
    if (InterruptionRequested())
        return _stop_recovery(*this, image.filePath,
                              chipFamily == CHIP_LPC ? kLpcUnchanged : kImxNeedsReset);

    bool ok = false;
    const char* stopped = nullptr;
    if (chipFamily == CHIP_LPC) {
        Interruption_SetSuddenEnd("Ended at once: the chip's flash may be written only in part; "
                                  "run the recovery again (reset the chip first if it does not "
                                  "answer)\n");
        // The blocks are decoded with this chip's own fingerprint, so the image in memory now
        // suits this chip alone. It must happen after the signature and gate checks, which judge
        // the image as stored, and before the write, which sends the blocks as they stand.
        image.DecodeFirmwareBlocks(fingerprint.words);
        ok = _recover_firmware_lpc(display, image, serialPort, baud, fingerprint, lpcEchoOn,
                                   stopped);
        // Tested ahead of ok, because a stop also returns false and would otherwise be reported as
        // a plain transfer failure.
        if (stopped != nullptr)
            return _stop_recovery(*this, image.filePath, stopped);
    } else {
        Interruption_SetSuddenEnd("Ended at once: the firmware may be written only in part "
                                  "through the recovery loader: reset (power-cycle) the chip, then "
                                  "run the recovery again\n");
        ok = _recover_firmware_imx(display, image, serialNumber, ueiBytesLoad);
        // A signal that arrives once the transfer has succeeded does not turn it into a stopped
        // recovery; only a failed transfer is looked at.
        if (!ok && InterruptionRequested())
            return _stop_recovery(*this, image.filePath, kImxNeedsReset);
    }
    if (!ok) // "Update time" is the words of a recovery that went through, never of a failure
        return fail(ErrorKind::TransferFailed);
    // The build named in the image is preferred. An image that reports 0 falls back to the build
    // that was asked for, which can itself be 0 for a named file.
    result.buildAfter = image.GetBuild() != 0 ? image.GetBuild() : recoveryBuild;
    // Milliseconds to seconds: 12345 ticks are shown as 12.3450 sec.
    display.message(UpdaterDisplayInterface::Info, "Update time: %.4f sec",
                    static_cast<double>(tTime_GetMSTicks() - start) / 1000.0);
    return true;
}
