// Feeds arbitrary received bytes into the packet assembler the way a link's reader does:
// a refused byte or an odd address drops the partial packet, a complete packet is taken
// and the record reset. Every packet that comes out must be the bytes that went in.
#include "tPacket.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tPacket* p = tPacket_Create();
    if (p == nullptr)
        return 0;
    std::vector<uint8_t> taken; // bytes of the packet being assembled
    for (size_t i = 0; i < size; ++i) {
        tErr err = tPacket_AddByte(p, data[i]);
        taken.push_back(data[i]);
        if (err != tErrNone || (p->address & 1)) {
            if (err != tErrNone && err != tErrPacket && err != tErrOverrun)
                std::abort();
            tPacket_Reset(p);
            taken.clear();
            continue;
        }
        if (p->index > TPACKET_MAX_WIRE || p->dataSize > TPACKET_MAX_DATA)
            std::abort();
        if (!tPacket_IsComplete(p))
            continue;

        uint8_t wire[TPACKET_MAX_WIRE];
        size_t length = 0;
        if (tPacket_GetBytes(p, wire, sizeof wire, &length) != tErrNone)
            std::abort();
        if (length != taken.size() || std::memcmp(wire, taken.data(), length) != 0)
            std::abort();
        tPacket_Reset(p);
        taken.clear();
    }
    tPacket_Destroy(&p);
    return 0;
}
