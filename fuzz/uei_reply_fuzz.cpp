// Runs received packets through the UEI reply filters (single values, multi-packet byte
// reassembly into a small buffer) and the stream-packet parsing. Input: a sequence of
// records, each an address byte, a length byte and that many data bytes (clipped to 28).
// Reassembly must never write past its buffer nor count more than it holds.
#include "Link.h"
#include "fuzz_link.h"

#include <cstdlib>
#include <cstring>

using Tornvale::Vellicore::Link;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t buffer[40];
    uint32_t received = 0;
    uei bytes;
    bytes.module = 2;
    bytes.command = 3;
    bytes.option = 32;
    bytes.type = UEI_TYPE_BYTES;
    bytes.byteCount = sizeof buffer;
    bytes.value.bytes = buffer;
    bytes.received = &received;

    fuzzlink::forEachPacket(data, size, [&](tPacket* p) {
        const uint8_t length = p->dataSize;
        uei single;
        single.module = 2;
        single.command = length > 0 ? p->data[0] : 3;
        single.option = length > 1 ? p->data[1] : 0;
        single.index = length > 2 ? p->data[2] : 0;
        Tornvale::Vellicore::sUEIFilter(p, &single);

        if (!bytes.isError() && Tornvale::Vellicore::sUEIBytesFilter(p, &bytes) &&
            !bytes.isError()) {
            bytes.sequence = uint8_t((bytes.sequence + 1) & 0x7F);
        }
        if (received > sizeof buffer ||
            (!bytes.isError() && bytes.value.bytes != buffer + received)) {
            abort();
        }

        uint8_t kind = 0;
        Link::getStreamPacketType(p, &kind);
        uint64_t stamp = 0;
        uint32_t value = 0;
        uint8_t subindex = 0;
        tErr err = Link::getStreamSample(p, &stamp, &value, &subindex);
        if (err == tErrNone && (!Link::isStreamSample(p) || kind == 0 || kind == 4)) {
            abort();
        }
    });
    return 0;
}
