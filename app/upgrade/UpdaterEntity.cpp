// The device's upgrade command from the host side: blocks, loader start and reboot.
#include "UpdaterEntity.h"

#include "Entity.h"
#include "Link.h"
#include "Log.h"
#include "Module.h"
#include "SystemClass.h"
#include "tPacket.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Together with the two leading bytes (command and sub-command) a full piece makes a 28-byte
// packet, the most Target::sendPacket takes. Raising this would overrun that limit.
constexpr uint32_t PIECE_MAX = 26; // payload bytes of one data packet
constexpr int RECONNECT_ATTEMPTS = 5;

// Reads p[0] to p[3], so the caller must have checked that four bytes are there. Bytes 00 01 20 00
// give 0x00012000. The casts come before the shifts because a plain byte would be promoted to
// signed int, where a top byte of 0x80 or more does not fit after a shift by 24.
uint32_t bigEndian32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void sleepMs(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Up to RECONNECT_ATTEMPTS tries of `connect`, delayMs apart; the last try's result. `what`
// follows "reconnect" in the log.
template <typename Connect>
tErr sConnectAttempts(const char* what, uint32_t delayMs, Connect connect) {
    tErr err = tErrConnection;
    for (int attempt = 1; attempt <= RECONNECT_ATTEMPTS; ++attempt) {
        Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect%s. Attempt: %d of %d\n", what,
                 attempt, RECONNECT_ATTEMPTS);
        err = connect();
        if (err == tErrNone) {
            Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
            return tErrNone;
        }
        Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
                 int(delayMs));
        // The pause follows the last failed try too. Five failures at 500 ms therefore cost 2.5 s
        // on top of the tries themselves, and a second series started right afterwards, as in
        // _reconnect, still begins after a gap.
        sleepMs(delayMs);
    }
    return err;
}

using Tornvale::Vellicore::EntityClass;
using Tornvale::Vellicore::Module;
using Tornvale::Vellicore::SystemClass;

// Any packet of the command class `command` points to.
bool sOfCommand(const tPacket* packet, void* command) {
    // The size test comes first so that a packet without data is never read. `command` is the
    // address of dropQueued's own parameter, so this predicate may be used only while that call is
    // running.
    return packet->dataSize >= 1 && packet->data[0] == *static_cast<const uint8_t*>(command);
}

// The upgrade command class of a device module, reached through the device API.
class ModuleTarget : public UpdaterEntity::Target {
  public:
    // Binds the entity to the upgrade command once, so the methods below need not repeat module or
    // index. The module is not owned and must outlive this object.
    ModuleTarget(Module* m, uint8_t index) : module(m) { entity.init(m, cmdUPGRADE, index); }

    tErr sendPacket(uint8_t length, const uint8_t* data) override {
        // Without this test data[0] would be read from an empty packet and length - 1 would wrap
        // to 255. The entity takes the command byte apart from the rest: {0x5F, 0} goes out as
        // command 0x5F with one data byte.
        if (length == 0)
            return tErrParam;
        return entity.sendPacket(data[0], uint8_t(length - 1), data + 1);
    }
    tErr receivePacket(const uint8_t* match, uint8_t matchLength, uint8_t* length, uint8_t* data,
                       uint32_t) override { // the link waits its fixed 1000 ms
        uint8_t buffer[TPACKET_MAX_DATA];
        // Works in both directions: it goes in as the number of match bytes and comes back as the
        // number of bytes received.
        uint8_t n = matchLength;
        tErr err = entity.receivePacket(match, &n, buffer);
        if (err != tErrNone)
            return err;
        *length = std::min(*length, n);
        // The count was first cut to the caller's capacity, so a longer reply is shortened without
        // an error. On a failed wait neither `data` nor *length is touched.
        std::memcpy(data, buffer, *length);
        return tErrNone;
    }
    tErr setUEIBytes(uint8_t, uint8_t option, const uint8_t* data, uint32_t length) override {
        return entity.setUEIBytes(option, data, length);
    }
    tErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t access) override {
        uint8_t status = 0;
        // Two results are folded into one: a failure of the query itself wins, otherwise the
        // status it delivered is returned as a tErr. tErrNone therefore means that the query
        // worked and that its status was good.
        tErr err = module->hasUEI(command, option, index, access, &status);
        return err != tErrNone ? err : tErr(status);
    }
    tErr getProtocolFeatures(uint32_t* features) override {
        SystemClass system;
        system.init(module, 0);
        return system.getProtocolFeatures(features);
    }
    tErr enablePooledPackets(bool on) override {
        auto* link = module->getLink();
        return link ? link->enablePooledPackets(on) : tErrConnection;
    }
    bool isConnected() override { return module->isConnected(); }
    tErr disconnect() override { return module->disconnect(); }
    // A link the device dropped, or one left by an attempt whose device did not answer,
    // is released first: the module only connects again without one.
    tErr reconnect() override {
        // The result is not looked at, so a failed release does not keep the connection from being
        // tried.
        module->disconnect();
        return module->reconnect();
    }
    tErr connectUSB(uint32_t serialNumber) override {
        module->disconnect();
        return module->connect(USB, serialNumber);
    }
    void dropQueued(uint8_t command) override {
        Tornvale::Vellicore::Link* link = module->getLink();
        if (link != nullptr) // no wait: only what is queued now goes
            link->dropQueuedPackets(&sOfCommand, &command);
    }

  private:
    Module* module;
    EntityClass entity;
};

} // namespace

UpdaterEntity::UpdaterEntity() = default;
UpdaterEntity::~UpdaterEntity() = default;

// A null module leaves the entity unbound, and later requests then return tErrResource. Replacing
// ownTarget destroys the previous adapter while targetModule may still point to it, so the call to
// the other init must follow at once to set the new pointer.
void UpdaterEntity::init(Module* module, uint8_t entityIndex, bool validate, bool skipWait) {
    ownTarget = module ? std::make_unique<ModuleTarget>(module, entityIndex) : nullptr;
    init(ownTarget.get(), entityIndex, validate, skipWait);
}

// Binding again forgets the UEI finding because it belonged to the former device;
// CheckUEIDataSupport has to run after init to have an effect. The stop check is kept across a new
// binding.
void UpdaterEntity::init(Target* target, uint8_t entityIndex, bool validate, bool skipWait) {
    targetModule = target;
    index = entityIndex;
    validateTransfers = validate;
    skipLinkDropWait = skipWait;
    ueiDataSupported = false;
}

tErr UpdaterEntity::send(uint8_t length, const uint8_t* data) {
    if (!targetModule)
        return tErrResource;
    return targetModule->sendPacket(length, data);
}

// `sent` lets LoaderStart tell a request that never left from one that got no answer: only the
// second is a reason to reconnect.
struct UpdaterEntity::Reply {
    bool sent = false; // ask() sent the request
    uint8_t data[TPACKET_MAX_DATA] = {};
    uint8_t length = 0;
};

// Waits for a reply that starts with 0x5F and `sub`.
tErr UpdaterEntity::receive(uint8_t sub, Reply* reply, uint32_t timeoutMs) {
    if (!targetModule)
        return tErrResource;
    const uint8_t match[2] = {cmdUPGRADE, sub};
    // Capacity on the way in, byte count on the way out. Setting it on every call lets one Reply
    // be used for two waits, as LoaderStart does. After a failed wait it may still hold the
    // capacity, so callers test the result before the length.
    reply->length = sizeof reply->data;
    return targetModule->receivePacket(match, 2, &reply->length, reply->data, timeoutMs);
}

// The reply's sub-command is a separate argument because it can differ from the request's: PREPARE
// is answered with STATUS, while INIT and LOAD are answered under their own number.
tErr UpdaterEntity::ask(const uint8_t* request, uint8_t length, const char* name, uint8_t replySub,
                        Reply* reply) {
    tErr err = send(length, request);
    if (err != tErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending %s (%d)\n", name, int(err));
        return err;
    }
    reply->sent = true;
    return receive(replySub, reply);
}

tErr UpdaterEntity::LoaderInit() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    const uint8_t request[2] = {cmdUPGRADE, val_UPGRADE_INIT};
    Reply reply;
    tErr err = ask(request, 2, "UPGRADE_INIT", val_UPGRADE_INIT, &reply);
    if (err != tErrNone)
        return err;
    // Two leading bytes and a four-byte base make six bytes the shortest usable reply. The base is
    // only logged and does not reach the caller.
    if (reply.length <= 5)
        return tErrPacket;
    uint32_t base = bigEndian32(reply.data + 2);
    Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", int(base), base);
    return tErrNone;
}

tErr UpdaterEntity::TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags,
                                    uint32_t* blockSize) {
    if (!data || length < 4 || !blockSize)
        return tErrParam;
    // The incoming *blockSize is logged here, so the caller must have set it to something before
    // the call.
    Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", int(length),
             flags, int(*blockSize));
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X "
             "%02X]} \n",
             flags, data[0], data[1], data[2], data[3]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", int(bigEndian32(data)));
    // an attempt starts in step: answers to an earlier attempt that came too late go
    if (targetModule)
        targetModule->dropQueued(cmdUPGRADE);
    // The address bytes are passed on in the order they came, since the buffer already holds them
    // big-endian. The same buffer can then go to LoaderTransfer or FirmwareTransfer, which skip
    // these four bytes.
    const uint8_t request[7] = {cmdUPGRADE, val_UPGRADE_PREPARE, flags, data[0], data[1], data[2],
                                data[3]};
    Reply reply;
    tErr err = ask(request, 7, "UPGRADE_PREPARE", val_UPGRADE_STATUS, &reply);
    if (err != tErrNone)
        return err;
    // Byte 2 is the status, with 0 for accepted, and bytes 3 and 4 hold the block size, high byte
    // first: 08 00 gives 2048. The size can thus be at most 65535, and a reported 0 passes here
    // and is turned down by FirmwareTransfer.
    if (reply.length < 5 || reply.data[2] != 0) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return tErrInvalidOption;
    }
    *blockSize = (uint32_t(reply.data[3]) << 8) | reply.data[4];
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n",
             int(*blockSize));
    return tErrNone;
}

tErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* data, uint32_t length,
                                               uint32_t* blockCounter, uint32_t* sum) {
    Log::log(DEBUG_Network_FIRM,
             "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n", int(length));
    if (!targetModule)
        return tErrResource;
    tErr err = targetModule->setUEIBytes(index, val_UPGRADE_DATA_UEI, data, length);
    if (err != tErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", int(err));
        return err;
    }
    // A plain sum of the byte values, modulo 2^32: FF 01 02 gives 0x102. It must match the way the
    // packet path adds, because both end in the same comparison with the device's sum.
    for (uint32_t i = 0; i < length; ++i)
        *sum += data[i];
    *blockCounter = 1;
    return tErrNone;
}

// Moves one block by one of two paths, a single UEI set or a series of small packets, and then
// compares byte sums if validation is on. It commits nothing; FirmwareTransfer calls FirmwareWrite
// for that. A failed send returns its own error, a missing or short reply tErrPacket, and a
// refused sum tErrInvalidOption.
tErr UpdaterEntity::_block_transfer(const uint8_t* data, uint32_t length, uint32_t* blockCounter) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
    if (!targetModule)
        return tErrResource;
    // Every request before this piece has had its answer, so anything queued now is late
    // (it may have come with the answer to the block's PREPARE).
    targetModule->dropQueued(cmdUPGRADE);
    uint32_t sum = 0;
    tErr result = tErrNone;
    uint32_t done = 0;

    if (ueiDataSupported) {
        // byte payload: one request carries the whole piece
        result = _block_transfer_uei_helper(data, length, blockCounter, &sum);
        if (result != tErrNone)
            return result;
        done = length;
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", int(length));
    } else {
        // data packets, each answered with the count the device took
        int sends = 0;
        // With length 0 no data packet goes out, but the sum check below still runs and expects a
        // device sum of 0.
        while (done < length && result == tErrNone) {
            // A length of 60 goes out as pieces of 26, 26 and 8 bytes.
            uint32_t piece = std::min(PIECE_MAX, length - done);
            Log::log(DEBUG_Network_FIRM,
                     "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", int(piece));
            uint8_t request[TPACKET_MAX_DATA] = {cmdUPGRADE, val_UPGRADE_DATA};
            std::memcpy(request + 2, data + done, piece);
            tErr err = send(uint8_t(piece + 2), request);
            if (err != tErrNone) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n",
                         int(err));
                return err;
            }
            // Counts the sends of the current piece, not of the block.
            ++sends;
            Reply reply;
            if (receive(val_UPGRADE_DATA, &reply) != tErrNone || reply.length < 3) {
                Log::log(DEBUG_Network_FIRM,
                         "\nNETWORK(DATA): No reply when initializing upgrade.\n");
                result = tErrPacket;
                break;
            }
            // Byte 2 is the count the device took. It has to equal the piece exactly, since a
            // partly taken piece is not continued but sent again whole.
            if (reply.data[2] != piece) {
                Log::log(DEBUG_Network_FIRM,
                         "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n",
                         int(reply.data[2]), int(piece));
                // A device that never takes the piece would keep this loop going forever.
                if (sends >= MAX_PIECE_SENDS)
                    result = tErrPacket;
                // `done` has not moved, so the next round builds the same piece again. After the
                // sixth wrong count `result` is set and the loop condition ends the transfer
                // instead.
                continue;
            }
            sends = 0;
            // Added only after the device confirmed the piece, so a piece sent several times
            // enters the sum once.
            for (uint32_t i = 0; i < piece; ++i)
                sum += data[done + i];
            done += piece;
            // No decision in this file rests on this count; it shows up in the validation log
            // line.
            ++*blockCounter;
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                     int(piece), int(length - done), int(length));
        }
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", int(done),
                 int(length));
    }
    // With validation off, success rests on the answers to the data requests alone.
    if (result != tErrNone || !validateTransfers)
        return result;

    // sum check
    Log::log(DEBUG_Network_FIRM,
             "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    const uint8_t request[2] = {cmdUPGRADE, val_UPGRADE_SUM};
    send(2, request); // a lost request shows as a missing reply
    Reply reply;
    // Seven bytes are needed: two leading bytes, the status, and the four-byte sum in bytes 3 to
    // 6.
    if (receive(val_UPGRADE_STATUS, &reply) != tErrNone || reply.length < 7) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return tErrPacket;
    }
    uint32_t deviceSum = bigEndian32(reply.data + 3);
    // Both must hold: a matching sum with a nonzero status still fails the block.
    if (reply.data[2] == 0 && deviceSum == sum) {
        Log::log(DEBUG_Network_FIRM,
                 "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", reply.data[2],
                 sum, deviceSum, int(*blockCounter));
        return tErrNone;
    }
    Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", reply.data[2],
             sum, deviceSum);
    return tErrInvalidOption;
}

tErr UpdaterEntity::LoaderTransfer(const uint8_t* data, uint32_t length) {
    // The lower bound also protects length - 4, which would wrap to a huge unsigned value for a
    // shorter buffer.
    if (!data || length < 4)
        return tErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n",
             bigEndian32(data), int(length - 4));
    uint32_t blocks = 0;
    // The whole payload is one block. The address in front of it is only logged here, as the
    // device receives it through TransferPrepare.
    return _block_transfer(data + 4, length - 4, &blocks);
}

// For every piece the order is stop check, transfer, progress, write. The next piece starts only
// after the device has confirmed the write of the one before, so a stop never leaves a transferred
// piece unwritten.
tErr UpdaterEntity::FirmwareTransfer(const uint8_t* data, uint32_t length, uint32_t blockSize,
                                     UpdaterDisplayInterface* display, uint32_t* accepted) {
    // Cleared before the argument checks so that an early error return also leaves a defined
    // count.
    if (accepted)
        *accepted = 0;
    if (!data || length < 4)
        return tErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n",
             bigEndian32(data), int(length - 4));
    if (blockSize == 0) {
        // Pieces of 0 bytes would never finish the block.
        Log::log(0, "NETWORK: Failed to transfer firmware (block size 0)\n");
        return tErrSize;
    }
    const uint8_t* next = data + 4;
    uint32_t remaining = length - 4;
    uint32_t blocks = 0;
    tErr result = tErrNone;
    if (display)
        display->display_progress(true);
    while (remaining > 0 && result == tErrNone) {
        if (stopCheck && stopCheck()) {
            Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware transfer stopped on request\n");
            result = tErrCancel;
            break;
        }
        // The last piece may be shorter: 5000 payload bytes with a block size of 2048 go as 2048,
        // 2048 and 904.
        uint32_t piece = std::min(remaining, blockSize);
        result = _block_transfer(next, piece, &blocks);
        if (result != tErrNone)
            break;
        next += piece;
        remaining -= piece;
        ++blocks;
        // Set before the write, so a piece that was transferred but whose write then failed is
        // included in the count.
        if (accepted)
            *accepted = length - 4 - remaining;
        // The fraction counts the four address bytes as done, while the two byte counts leave them
        // out. With length 1004 and blocks of 500, the first update is 504/1004, about 0.50, with
        // 500 of 1000 bytes.
        if (display)
            display->update_transfer(double(length - remaining) / double(length),
                                     length - 4 - remaining, length - 4);
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                 int(piece), int(remaining), int(length));
        result = FirmwareWrite(piece);
    }
    // The loop leaves by break and not by return, so the progress display is closed after a
    // failure or a stop as well.
    if (display)
        display->display_progress(false);
    Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", int(length - remaining),
             int(length));
    if (result != tErrNone && result != tErrCancel)
        Log::log(0, "NETWORK: Failed to transfer firmware\n");
    return result;
}

tErr UpdaterEntity::FirmwareWrite(uint32_t length) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
             int(length));
    // The length travels in two bytes, high byte first: 2048 becomes 08 00. It must not exceed
    // 65535, which holds for pieces cut to a size from TransferPrepare.
    const uint8_t request[4] = {cmdUPGRADE, val_UPGRADE_WRITE, uint8_t(length >> 8),
                                uint8_t(length)};
    tErr err = send(4, request);
    if (err != tErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", int(err),
                 tError_GetErrorText(err));
        return err;
    }
    Reply reply;
    // The wait has to stand first, because it fills the reply that the other two conditions read.
    if (receive(val_UPGRADE_STATUS, &reply) != tErrNone || reply.length < 3 || reply.data[2] != 0) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        return tErrInvalidOption;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
    return tErrNone;
}

tErr UpdaterEntity::LoaderStart() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    const uint8_t request[2] = {cmdUPGRADE, val_UPGRADE_LOAD};
    Reply reply;
    tErr err = ask(request, 2, "UPGRADE_LOAD", val_UPGRADE_LOAD, &reply);
    // Nothing reached the device, so it cannot have restarted and reconnecting would be pointless.
    if (!reply.sent)
        return err;
    if (err == tErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
        return tErrNone;
    }
    // no answer: the device may have restarted into the loader
    err = _reconnect(500);
    if (err != tErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n",
                 int(err), tError_GetErrorText(err));
        return tErrTimeout;
    }
    // The start request is not repeated: after the reconnection this only waits for a start reply
    // to arrive over the new link. The same Reply is used again, since receive resets its length.
    err = receive(val_UPGRADE_LOAD, &reply);
    if (err == tErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
        return tErrNone;
    }
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", int(err),
             tError_GetErrorText(err));
    return tErrTimeout;
}

// Two series of up to five tries: first the device known so far, then the placeholder serial
// number over USB. If both fail, the result is that of the last placeholder try. At 500 ms the
// pauses alone add up to 5 s.
tErr UpdaterEntity::_reconnect(uint32_t delayMs) {
    if (!targetModule)
        return tErrResource;
    // ModuleTarget also disconnects before each try; doing it here covers a Target whose reconnect
    // does not.
    targetModule->disconnect();
    tErr err = sConnectAttempts("", delayMs, [&] { return targetModule->reconnect(); });
    if (err == tErrNone)
        return tErrNone;
    // a loader that knows no serial number comes up under the placeholder
    return sConnectAttempts(" DEFAULT sn", delayMs,
                            [&] { return targetModule->connectUSB(PLACEHOLDER_SERIAL); });
}

tErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface* display) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    const uint8_t request[2] = {cmdUPGRADE, val_UPGRADE_REBOOT};
    tErr result = send(2, request);
    // A failed send does not end the method: the wait below still runs, and this error is returned
    // unless the timeout replaces it. With no target bound the loop is skipped and tErrResource is
    // returned.
    if (result != tErrNone)
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
    int rounds = 0;
    while (targetModule && targetModule->isConnected()) {
        // Tested after the link was found still up, so the device gets 40 full rounds of 250 ms,
        // about 10 s, before this counts as a timeout.
        if (rounds == MAX_LINK_DROP_ROUNDS) {
            // The device kept its link: it has not restarted into the new firmware.
            Log::log(0, "NETWORK: Link did not drop after reboot\n");
            result = tErrTimeout;
            break;
        }
        ++rounds;
        sleepMs(250);
        if (display)
            display->update_spinner(true, "Verifying Update");
        Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
        Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
        // With the flag set, one round of 250 ms is all, and a link that is still up is not
        // reported as an error.
        if (skipLinkDropWait)
            break;
    }
    // Runs on every way out of the loop, also when the link was already down and the spinner was
    // never shown.
    if (display)
        display->update_spinner(false, "Verifying Update");
    return result;
}

tErr UpdaterEntity::CheckUEIDataSupport() {
    if (!targetModule)
        return tErrResource;
    tErr err = targetModule->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, 0x80);
    Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", int(err));
    // The flag is only ever raised here. After an error it keeps its value, which following init
    // means that blocks go out as 26-byte pieces.
    if (err == tErrNone)
        ueiDataSupported = true;
    return err;
}

tErr UpdaterEntity::CheckPooledPacketsSupport() {
    if (!targetModule)
        return tErrResource;
    uint32_t features = 0;
    tErr err = targetModule->getProtocolFeatures(&features);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", int(features),
             int(err));
    // Without bit 31 the link stays as it is and the method still returns tErrNone, so success
    // does not mean that pooled packets are on.
    if (err == tErrNone && (features & 0x80000000u))
        return targetModule->enablePooledPackets(true);
    return err;
}
