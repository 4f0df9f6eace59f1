// Whole LPC ISP exchanges against a scripted chip: every byte the client reads comes from
// the input, in order, and what it writes is dropped. Input: a selector byte, then the
// chip's side of the conversation. The selector picks the exchange (synchronise and read
// the device identifier; unlock, echo off and write; read memory; part number and boot
// loader version). Each must end, whatever the chip says, with the identifier changed only
// by a whole answer. The client's waits run on the fuzz clock: a chip that falls silent
// costs the reads the client tries, not the seconds they would take.
#include "NXPSerial.h"
#include "fuzz_clock.h"
#include "tStream.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Script {
    const uint8_t* bytes;
    size_t size;
    size_t at;
};

tErr sGet(uint8_t* byte, void* reference) {
    auto* s = static_cast<Script*>(reference);
    if (s->at >= s->size)
        return tErrNotReady;
    *byte = s->bytes[s->at++];
    return tErrNone;
}
tErr sPut(uint8_t, void*) {
    return tErrNone;
}
tErr sWrite(const uint8_t*, size_t, void*) {
    return tErrNone;
}
tErr sDelete(void*) {
    return tErrNone;
}
tErr sWait(uint32_t, void* reference) {
    auto* s = static_cast<Script*>(reference);
    return s->at < s->size ? tErrNone : tErrNotReady;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzclock::install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096)
        return 0;
    Script script{data + 1, size - 1, 0};
    tStream* stream = tStream_Create(sGet, sPut, sWrite, sDelete, &script);
    if (stream == nullptr)
        return 0;
    tStream_SetWait(stream, sWait);
    NXPSerialClass isp;
    isp.AttachStream(stream, 230400);

    switch (data[0] % 4) {
    case 0: {
        isp.Sync();
        uint32_t before[4];
        std::memcpy(before, isp.deviceId, sizeof before);
        if (isp.GetDeviceID() != tErrNone && std::memcmp(before, isp.deviceId, sizeof before) != 0)
            abort();
        break;
    }
    case 1: {
        std::vector<uint8_t> image(4 * (1 + data[0] / 4 % 64), 0x5A);
        isp.Unlock();
        isp.SetEcho(false);
        isp.Write(0x10001000, uint32_t(image.size()), image.data());
        break;
    }
    case 2: {
        std::vector<uint8_t> memory(4 * (1 + data[0] / 4 % 64));
        isp.Read(0x10001000, uint32_t(memory.size()), memory.data());
        break;
    }
    default: {
        int64_t part = 0;
        uint8_t major = 0, minor = 0;
        isp.GetPartNumber(part);
        isp.GetBootLoaderVersion(major, minor);
        break;
    }
    }
    if (script.at > script.size)
        abort();
    return 0;
}
