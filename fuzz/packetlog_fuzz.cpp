// Drives the packet debug ring with arbitrary sequences of puts and gets and checks every
// result against a plain list of entries that drops from the front when the ring's byte
// budget (size - 1) would be exceeded.
//
// Input: two bytes of ring size (big-endian, below 1024), then operations. An odd operation
// byte is a put: kind byte, length byte, then that many body bytes (fewer at the end of the
// input). An even one is a get whose buffer capacity is the next byte.
#include "tPacketDebug.h"

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

namespace {

struct Entry {
    uint8_t kind;
    std::vector<uint8_t> body;
};

void check(bool ok) {
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const uint32_t ringSize = (data[0] << 8 | data[1]) % 1024;
    size_t at = 2;
    auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };

    tPacketLog* ring = tPacketLog_Create(ringSize);
    check(ring != nullptr);
    std::deque<Entry> model;
    size_t used = 0;

    while (at < size) {
        uint8_t op = next();
        if (op & 1) {
            Entry e{next(), {}};
            uint32_t length = next();
            for (uint32_t i = 0; i < length && at < size; ++i)
                e.body.push_back(next());
            tErr err =
                tPacketLog_Put(ring, e.kind, static_cast<uint32_t>(e.body.size()), e.body.data());
            if (e.body.size() + 2 >= ringSize) {
                check(err == tErrOverrun);
                continue;
            }
            check(err == tErrNone);
            while (used + e.body.size() + 2 > ringSize - 1) {
                used -= model.front().body.size() + 2;
                model.pop_front();
            }
            used += e.body.size() + 2;
            model.push_back(std::move(e));
        } else {
            uint8_t buffer[255];
            uint8_t kind = 0;
            uint32_t capacity = next();
            uint32_t length = capacity;
            tErr err = tPacketLog_Get(ring, &kind, &length, buffer);
            if (model.empty()) {
                check(err == tErrNotFound);
                continue;
            }
            const Entry& oldest = model.front();
            check(kind == oldest.kind && length == oldest.body.size());
            if (oldest.body.size() > capacity) {
                check(err == tErrOverrun);
                continue;
            }
            check(err == tErrNone);
            for (size_t i = 0; i < length; ++i)
                check(buffer[i] == oldest.body[i]);
            used -= oldest.body.size() + 2;
            model.pop_front();
        }
    }
    tPacketLog_Destroy(&ring);
    check(ring == nullptr);
    return 0;
}
