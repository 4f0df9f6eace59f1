/*
 * Checks how a link groups queued packets into stream writes, with pooling on and off. A sink
 * transport logs the size of each write and can block the writer, so the test can stall the link,
 * queue 1000 packets behind the stalled write, then open the gate and compare the sizes that
 * follow. The test and the writing threads share the sink under its mutex, and one condition
 * variable carries signals both ways.
 */
#include "link_fixture.h"
#include "tLinkCreate.h"

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace linktest;

namespace {

// A write-only transport that records the size of every write and can hold
// the writer at a gate, so that packets pile up in the send FIFO.
struct GatedSink {
    std::mutex lock;
    std::condition_variable changed;
    bool gateClosed = false;
    bool writerAtGate = false;
    std::vector<size_t> writes;
};

tErr sinkWrite(const uint8_t*, size_t n, void* ref) {
    auto* sink = static_cast<GatedSink*>(ref);
    std::unique_lock<std::mutex> hold(sink->lock);
    // The size is logged before the wait, so the test can see a write that is still held at the
    // gate.
    sink->writes.push_back(n);
    sink->writerAtGate = true;
    sink->changed.notify_all();
    sink->changed.wait(hold, [&] { return !sink->gateClosed; });
    sink->writerAtGate = false;
    return tErrNone;
}
tErr sinkPut(uint8_t byte, void* ref) {
    return sinkWrite(&byte, 1, ref);
}
tErr sinkGet(uint8_t*, void*) {
    return tErrNotReady;
}
tErr sinkWait(uint32_t timeoutMs, void*) {
    // Sleeping for the whole time-out keeps a caller that loops on this wait from spinning.
    tTime_MSSleep(timeoutMs);
    return tErrNotReady;
}

} // namespace

TEST(LinkPooled, BatchesEndWhenTheLargestPacketNoLongerFits) {
    struct Row {
        bool pooled;
        std::vector<size_t> expectedWrites;
    };
    std::vector<size_t> oneByOne(1000, 5);
    // Three data bytes make 5 wire bytes, so pooling gives writes of 814 * 5 = 4070 and 186 * 5 =
    // 930 bytes, 5000 together, against 1000 writes of 5.
    const Row rows[] = {
        {true, {814 * 5, 186 * 5}},
        {false, oneByOne},
    };
    for (const auto& row : rows) {
        GatedSink sink;
        tStream* s = tStream_Create(sinkGet, sinkPut, sinkWrite, nullptr, &sink);
        tStream_SetWait(s, sinkWait);
        tLinkRef link = tLink_Create(s);
        ASSERT_NE(link, 0u);
        ASSERT_EQ(tLink_EnablePooledPackets(link, row.pooled), tErrNone);
        {
            // hold the writer inside the next write (a packet of 3 wire bytes)
            std::unique_lock<std::mutex> hold(sink.lock);
            // Closing the gate earlier could hold the route-on write instead of the gate packet.
            sink.changed.wait(hold, [&] { return sink.writes.size() == 1; }); // route on
            sink.gateClosed = true;
        }
        // a put may write on its caller's thread, which then waits at the gate too
        const uint8_t data[] = {1, 2, 3};
        PacketPtr gate(tPacket_CreateWithData(0x04, 1, data));
        std::thread gatePut([&] { tLink_PutPacket(link, gate.get()); });
        {
            std::unique_lock<std::mutex> hold(sink.lock);
            sink.changed.wait(hold, [&] { return sink.writerAtGate && sink.writes.size() == 2; });
        }
        PacketPtr p(tPacket_CreateWithData(0x04, 3, data));
        for (int i = 0; i < 1000; i++) {
            ASSERT_EQ(tLink_PutPacket(link, p.get()), tErrNone);
        }
        {
            std::unique_lock<std::mutex> hold(sink.lock);
            sink.gateClosed = false;
            sink.changed.notify_all();
            // The time limit turns missing writes into a failed size check below instead of a
            // hang.
            sink.changed.wait_for(hold, std::chrono::seconds(5), [&] {
                return sink.writes.size() >= 2 + row.expectedWrites.size();
            });
        }
        gatePut.join();
        tLink_Destroy(&link);
        ASSERT_GE(sink.writes.size(), 2 + row.expectedWrites.size());
        // Skips the route-on write and the gate packet; writes beyond the expected count are
        // ignored.
        std::vector<size_t> got(sink.writes.begin() + 2,
                                sink.writes.begin() + 2 + long(row.expectedWrites.size()));
        EXPECT_EQ(got, row.expectedWrites) << (row.pooled ? "pooled" : "unpooled");
    }
}
