// Feeds arbitrary line bytes to the receiving side of a COBS stream, as a serial port
// would deliver them. Whatever it hands on must be whole packets: a size byte that matches
// the bytes that follow, never more than 30 bytes.
#include "tStream_CobsEncoding.h"

#include <cstdlib>

namespace {

struct Line {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

tErr lineGet(uint8_t* b, void* ref) {
    auto* l = static_cast<Line*>(ref);
    if (l->pos >= l->size)
        return tErrNotReady;
    *b = l->data[l->pos++];
    return tErrNone;
}

tErr lineDelete(void*) {
    return tErrNone;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Line line{data, size, 0};
    tStream* s = nullptr;
    if (tStream_CreateCobsEncoding(lineGet, nullptr, nullptr, lineDelete, &line, &s) != tErrNone)
        return 0;
    auto* rec = static_cast<tStreamCobs*>(s->reference);
    size_t inPacket = 0, expected = 0; // bytes of the delivered packet so far, and its length
    while (line.pos < line.size || rec->packetReady) {
        uint8_t b = 0;
        tErr e = tStream_Read(s, &b, 1);
        if (e == tErrNone) {
            if (inPacket == 1)
                expected = 2 + size_t(b);
            if (++inPacket > 30 || (inPacket > 1 && inPacket > expected))
                std::abort();
            if (inPacket >= 2 && inPacket == expected)
                inPacket = 0;
        } else if (e != tErrNotReady && e != tErrPacket) {
            std::abort();
        } else if (inPacket != 0 && !rec->packetReady) {
            std::abort(); // a packet stopped half way
        }
    }
    if (inPacket != 0)
        std::abort();
    tStream_Destroy(&s);
    return 0;
}
