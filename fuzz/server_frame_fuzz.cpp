// The link-sharing server's routing of outside frames: a run of client frames
// (from a few identities), replies from the device side, stream batches and
// flushes. Every frame that reaches the device must be a whole packet.
#include "tServerBroker.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tServerBroker broker(
        [](const uint8_t* frame, size_t length) {
            tPacket packet;
            if (!tServer_FrameToPacket(frame, length, &packet)) {
                std::abort(); // only whole packets go to the device
            }
            return true;
        },
        [](const std::string&, const uint8_t*, size_t) { return true; });
    size_t at = 0;
    while (at + 2 <= size) {
        uint8_t op = data[at++];
        size_t length = data[at++] % 34;
        length = length > size - at ? size - at : length;
        const uint8_t* frame = data + at;
        at += length;
        switch (op % 4) {
        case 0:
            broker.onClientFrame(std::string(1, char('A' + (op >> 2) % 4)), frame, length);
            break;
        case 1:
            broker.onSyncFrame(frame, length);
            break;
        case 2:
            broker.onStreamBatch(frame, length);
            break;
        default:
            broker.flush();
            break;
        }
    }
    return 0;
}
