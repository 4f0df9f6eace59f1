// The device's upgrade command (command byte 0x5F) from the host side: loader and firmware
// blocks moved in checked pieces, the loader start with a reconnection, and the reboot.
#pragma once

#include "UpdaterDisplayInterface.h"
#include "tError.h"

#include <cstdint>
#include <memory>

namespace Tornvale::Vellicore {
class Module;
}

// Upgrade sub-commands (data byte 1 of every upgrade packet).
enum UpgradeSubCommand : uint8_t {
    val_UPGRADE_INIT = 0,
    val_UPGRADE_DATA = 1,
    val_UPGRADE_LOAD = 2,
    val_UPGRADE_PREPARE = 3,
    val_UPGRADE_SUM = 4,
    val_UPGRADE_WRITE = 5,
    val_UPGRADE_REBOOT = 6,
    val_UPGRADE_STATUS = 7,
    val_UPGRADE_DATA_UEI = 10,
};
constexpr uint8_t cmdUPGRADE = 0x5F;

class UpdaterEntity {
  public:
    // What the entity needs of the module it talks to. The module's own connection
    // operations stand behind it; tests put a plain link or a scripted device there.
    class Target {
      public:
        virtual ~Target() = default;
        // Queues one command packet (data bytes, at most 28) to the module's address.
        virtual tErr sendPacket(uint8_t length, const uint8_t* data) = 0;
        // Waits up to timeoutMs for a packet from the module whose data start with the
        // `match` bytes; copies at most *length data bytes and sets *length to the count.
        virtual tErr receivePacket(const uint8_t* match, uint8_t matchLength, uint8_t* length,
                                   uint8_t* data, uint32_t timeoutMs) = 0;
        // UEI set of `option` on class 0x5F with a multi-packet byte payload.
        virtual tErr setUEIBytes(uint8_t index, uint8_t option, const uint8_t* data,
                                 uint32_t length) = 0;
        // Does the module have the UEI (command, option, index) with that access?
        virtual tErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t access) = 0;
        // The system class's protocol feature bits (index 0).
        virtual tErr getProtocolFeatures(uint32_t* features) = 0;
        // Switches the link to pooled packets; tErrConnection without a link.
        virtual tErr enablePooledPackets(bool on) = 0;
        virtual bool isConnected() = 0;
        virtual tErr disconnect() = 0;
        // Connects again to the device it was connected to.
        virtual tErr reconnect() = 0;
        // Connects to a device over USB by serial number.
        virtual tErr connectUSB(uint32_t serialNumber) = 0;
        // Throws away the packets of this command class that are already queued: answers
        // that came after their wait had ended. Taken for answers to later requests, they
        // would put every request after them one answer out of step.
        virtual void dropQueued(uint8_t command) { (void)command; }
    };

    // Bounds the device cannot push past: a piece answered with a wrong count goes out at
    // most this many times in all; the wait for the link to drop after a reboot lasts at
    // most this many 250 ms rounds.
    static constexpr int MAX_PIECE_SENDS = 6;
    static constexpr int MAX_LINK_DROP_ROUNDS = 40;
    static constexpr uint32_t REPLY_TIMEOUT_MS = 1000;
    static constexpr uint32_t PLACEHOLDER_SERIAL = 0xDEADDEAD;

    UpdaterEntity();
    virtual ~UpdaterEntity();

    // Binds the entity to `target` (not owned; it must outlive the entity's use) at `index`
    // and sets the two flags; clears the UEI data path choice.
    void init(Target* target, uint8_t index, bool validate, bool skipWait);
    // The same for a device module (not owned): packets go to its address over its link.
    void init(Tornvale::Vellicore::Module* module, uint8_t index, bool validate, bool skipWait);

    // Announces an upgrade. tErrPacket for a reply of 5 data bytes or fewer; waits 1000 ms.
    tErr LoaderInit();
    // Prepares one block at the big-endian address in data[0..3] with the given flags and
    // sets *blockSize to the device's piece size. tErrTimeout without a reply,
    // tErrInvalidOption when refused (then *blockSize is left as it was).
    tErr TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags, uint32_t* blockSize);
    // Sends the loader block data[4..length) as one checked transfer.
    tErr LoaderTransfer(const uint8_t* data, uint32_t length);
    // Sends the firmware block data[4..length) in pieces of blockSize bytes, each checked and
    // written, with progress on `display`. tErrSize for a block size of 0 (nothing is sent).
    // *accepted, when given, is the bytes of the block the device took (also on failure).
    tErr FirmwareTransfer(const uint8_t* data, uint32_t length, uint32_t blockSize,
                          UpdaterDisplayInterface* display, uint32_t* accepted = nullptr);
    // Commits the last transferred piece of `length` bytes. tErrInvalidOption when refused
    // or unanswered.
    tErr FirmwareWrite(uint32_t length);
    // Starts the transferred loader; when the device restarts instead of answering,
    // reconnects (up to 10 attempts, 500 ms apart) and waits once more. tErrTimeout when
    // no start reply comes.
    tErr LoaderStart();
    // Reboots the device and waits (250 ms rounds, at most MAX_LINK_DROP_ROUNDS) for the link
    // to drop, with a spinner. Returns the send's result, or tErrTimeout when the link never
    // dropped.
    tErr LoaderReboot(UpdaterDisplayInterface* display);
    // Sets the UEI data path when the device has the write UEI of option 10.
    tErr CheckUEIDataSupport();
    // Switches the link to pooled packets when feature bit 31 is set.
    tErr CheckPooledPacketsSupport();

    bool usesUEIData() const { return ueiDataSupported; }
    // A question asked before every piece of a firmware block: when it answers true the
    // transfer stops there (between pieces, never inside one) with tErrCancel. Null: never.
    void setStopCheck(bool (*check)()) { stopCheck = check; }

  protected:
    tErr _reconnect(uint32_t delayMs);
    tErr _block_transfer(const uint8_t* data, uint32_t length, uint32_t* blockCounter);
    tErr _block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t* blockCounter,
                                    uint32_t* sum);

  private:
    struct Reply; // a reply's data bytes and how many came

    tErr send(uint8_t length, const uint8_t* data);
    tErr receive(uint8_t sub, Reply* reply, uint32_t timeoutMs = REPLY_TIMEOUT_MS);
    // Sends `request` and waits for the reply that starts with 0x5F and `replySub`; returns
    // the send's result when it failed (logged as "Error sending NAME"; nothing is waited
    // for, and reply->sent stays false), else the wait's.
    tErr ask(const uint8_t* request, uint8_t length, const char* name, uint8_t replySub,
             Reply* reply);

    std::unique_ptr<Target> ownTarget; // the module's side when bound to a Module
    Target* targetModule = nullptr;
    uint8_t index = 0;
    bool validateTransfers = true;
    bool skipLinkDropWait = false;
    bool ueiDataSupported = false;
    bool (*stopCheck)() = nullptr;
};
