// Shared by the fuzz targets that feed received packets or bytes to a link: the packet records
// of an input and a link over an in-memory stream.
#pragma once

#include "tLink.h"
#include "tLinkCreate.h"
#include "tPacket.h"
#include "tStream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace fuzzlink {

// Calls `each(packet)` for every record of the input: an address byte, a length byte (clipped
// to 28 data bytes and to what is left) and that many data bytes. The packet is destroyed
// after the call; a record the packet code refuses is skipped.
template <typename Each> void forEachPacket(const uint8_t* data, size_t size, Each each) {
    size_t at = 0;
    while (at + 2 <= size) {
        uint8_t address = data[at];
        uint8_t length = data[at + 1] > TPACKET_MAX_DATA ? TPACKET_MAX_DATA : data[at + 1];
        at += 2;
        if (length > size - at) {
            length = uint8_t(size - at);
        }
        tPacket* p = tPacket_CreateWithData(address, length, data + at);
        at += length;
        if (p == nullptr) {
            continue;
        }
        each(p);
        tPacket_Destroy(&p);
    }
}

// A link over a stream of the given operations on `reference`, with its wait. Aborts when the
// link cannot be made.
inline tLinkRef createLink(tStreamGetProc get, tStreamPutProc put, tStreamWriteProc write,
                           tStreamWaitProc wait, void* reference) {
    tStream* stream = tStream_Create(get, put, write, nullptr, reference);
    tStream_SetWait(stream, wait);
    tLinkRef link = tLink_Create(stream);
    if (link == 0) {
        abort();
    }
    return link;
}

// The one T of the process, made on first use and kept until exit: a link it holds stays open
// from run to run.
template <typename T> T& kept() {
    static T* instance = new T;
    return *instance;
}

} // namespace fuzzlink
