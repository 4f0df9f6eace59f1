// The multi-packet value loop of a bytes read, driven by a sequence of packets as a device
// might send them: each packet the reassembly filter takes is judged by the loop's step.
// Input: a capacity byte (the caller's buffer, 1 to 256), then records of a length byte and
// that many data bytes (clipped to 28), all for module 2, command 3, option 32, index 0.
// The read must end within its packet limit, never write past the buffer nor count more
// than it holds.
#include "Link.h"

#include <cstdlib>
#include <vector>

using namespace Tornvale::Vellicore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint32_t capacity = uint32_t(data[0]) + 1;
    std::vector<uint8_t> buffer(capacity);
    uint32_t received = 0;
    uei r;
    r.module = 2;
    r.command = 3;
    r.option = 32;
    r.index = 0;
    r.type = UEI_TYPE_BYTES;
    r.byteCount = capacity;
    r.value.bytes = buffer.data();
    r.received = &received;

    uint32_t taken = 0;
    size_t at = 1;
    while (at < size) {
        uint8_t length = data[at] > TPACKET_MAX_DATA ? TPACKET_MAX_DATA : data[at];
        at++;
        if (length > size - at)
            length = uint8_t(size - at);
        tPacket* p = tPacket_CreateWithData(2, length, data + at);
        at += length;
        if (p == nullptr)
            continue;
        bool took = sUEIBytesFilter(p, &r);
        tPacket_Destroy(&p);
        if (!took)
            continue;
        ++taken;
        bool complete = false;
        tErr e = sUEIBytesAdvance(r, taken, &complete);
        if (received > capacity)
            abort();
        if (e != tErrNone || complete)
            break;
        if (taken >= sUEIBytesPacketLimit(capacity))
            abort(); // the step must have ended the read by now
    }
    return 0;
}
