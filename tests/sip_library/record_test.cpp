// The event record and the ring: layout, text cutting, slot reuse, no posting
// without a window, and posting from several threads at once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/winmsg.h"
#include "sip_library/event_ring.h"
#include "sip_library/pjsip_vr.h"

using namespace pjsip_vr;

namespace {

// One delivered message: its two parameters and a copy of the record bytes it carried, so later
// writes to the ring cannot change what a test compares.
struct Seen {
    plat::WPARAM slot;
    plat::LPARAM lParam;
    SipEventRecord rec;
};

// Posting only queues a message; the window's handler fills `seen` when a test calls
// plat::DispatchPosted. Tests therefore dispatch before they look, and `seen` needs no lock even
// when several threads post.
class RingTest : public ::testing::Test {
protected:
    plat::HWND win = 0;
    std::vector<Seen> seen;
    EventRing ring;  // a ring of its own per test, like the library's

    void SetUp() override {
        win = plat::CreateMessageWindow([this](const plat::Msg& m) -> plat::LRESULT {
            if (m.message != kSipEventMessage) return 0;
            Seen s{m.wParam, m.lParam, {}};
            EXPECT_EQ(m.record.size(), sizeof(SipEventRecord));
            // The smaller size bounds the copy, so a record of the wrong size fails the
            // expectation above without reading or writing past either end.
            std::memcpy(&s.rec, m.record.data(), std::min(m.record.size(), sizeof s.rec));
            seen.push_back(s);
            return 0;
        });
        ring.SetWindow(win);
    }
    void TearDown() override {
        // The handler captured `this`, so the window has to go before the fixture does.
        plat::DestroyWindow(win);
    }
};

TEST(RecordLayout, FieldsSitAtTheirOffsets) {
    struct Row {
        size_t offset, width;
    };
    EXPECT_EQ(sizeof(SipEventRecord), 1044u);
    const Row rows[] = {
        {offsetof(SipEventRecord, AccId), sizeof(SipEventRecord::AccId)},
        {offsetof(SipEventRecord, Type), sizeof(SipEventRecord::Type)},
        {offsetof(SipEventRecord, CallId), sizeof(SipEventRecord::CallId)},
        {offsetof(SipEventRecord, Code), sizeof(SipEventRecord::Code)},
        {offsetof(SipEventRecord, TextLen), sizeof(SipEventRecord::TextLen)},
        {offsetof(SipEventRecord, Text), sizeof(SipEventRecord::Text)},
    };
    // The fields lie back to back without padding: five of 4 bytes put Text at 20, and 20 + 1024
    // gives the 1044 checked above.
    const Row want[] = {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 1024}};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(rows[i].offset, want[i].offset) << i;
        EXPECT_EQ(rows[i].width, want[i].width) << i;
    }
}

TEST(RecordLayout, BytesAreLittleEndian) {
    SipEventRecord r;
    FillRecord(r, 0x01020304, 9, -1, 200, "OK", 2);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&r);
    // The id's four different bytes show the order, and -1 fills its field with 0xFF. The 23 bytes
    // compared are the 20 before Text, then "OK" and its terminator.
    const std::uint8_t head[] = {4, 3, 2, 1, 9, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 200, 0, 0, 0, 2, 0, 0, 0, 'O', 'K', 0};
    EXPECT_EQ(std::memcmp(b, head, sizeof head), 0);
}

TEST(RecordLayout, TextIsCutAndZeroTerminated) {
    struct Case {
        std::string text;
        bool given;
        int wantLen;
    };
    std::string big(3000, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    // The last text byte is kept for the terminator, so 1023 characters fit whole and 1024 lose
    // one. The first row passes a null pointer with length 0.
    const Case cases[] = {
        {"", false, 0},
        {"", true, 0},
        {"Intialized!", true, 11},
        {std::string(1023, 'q'), true, 1023},
        {std::string(1024, 'q'), true, 1023},
        {big, true, 1023},
    };
    for (const auto& c : cases) {
        SipEventRecord r;
        // Filled with non-zero bytes so that anything FillRecord leaves unwritten behind the text
        // shows up in the loop below.
        std::memset(&r, 0xAB, sizeof r);
        FillRecord(r, -1, SipEventLog, 5, 0, c.given ? c.text.c_str() : nullptr, c.given ? c.text.size() : 0);
        EXPECT_EQ(r.TextLen, c.wantLen) << c.text.size();
        EXPECT_EQ(std::memcmp(r.Text, c.text.data(), static_cast<size_t>(c.wantLen)), 0);
        for (int i = c.wantLen; i < kTextBytes; ++i) ASSERT_EQ(r.Text[i], 0) << "byte " << i << " of " << c.text.size();
    }
}

TEST_F(RingTest, LongLogLineLeavesTheNextRecordUntouched) {
    std::string line(3000, 'L');
    ring.Post(-1, SipEventDtmf, 0, 55);  // slot 0
    ring.Post(-1, SipEventDtmf, 0, 35);  // slot 1
    // Back to slot 0 after 998 more, then the long line lands in slot 0.
    for (int i = 0; i < 998; ++i) ring.Post(-1, SipEventMediaState, i, 1);
    // Post returns the slot it used: 2 + 998 posts took slots 0 to 999, so this one wraps to 0.
    EXPECT_EQ(ring.Post(-1, SipEventLog, 5, 0, line.data(), line.size()), 0);
    plat::DispatchPosted();
    ASSERT_EQ(seen.size(), 1001u);
    const Seen& last = seen.back();
    EXPECT_EQ(last.slot, 0u);
    EXPECT_EQ(last.lParam, 3);
    EXPECT_EQ(last.rec.TextLen, 1023);
    EXPECT_EQ(std::string(last.rec.Text, 1023), line.substr(0, 1023));
    EXPECT_EQ(last.rec.Text[1023], 0);
    // Read from the ring itself, since a delivered message holds an earlier copy and would not
    // show an overrun from slot 0 into slot 1.
    SipEventRecord next = ring.Slot(1);
    EXPECT_EQ(next.Type, SipEventDtmf);
    EXPECT_EQ(next.Code, 35);
    EXPECT_EQ(next.TextLen, 0);
}

TEST_F(RingTest, TheThousandAndFirstEventReusesTheFirstSlot) {
    // The call id numbers the posts, which tells the two records that shared slot 0 apart.
    for (int i = 0; i < 1001; ++i) ring.Post(1, SipEventCallState, i, 5, "CONFIRMED");
    plat::DispatchPosted();
    ASSERT_EQ(seen.size(), 1001u);
    EXPECT_EQ(seen[0].slot, 0u);
    EXPECT_EQ(seen[999].slot, 999u);
    EXPECT_EQ(seen[1000].slot, 0u);
    // Each message carries the record as it was when posted.
    EXPECT_EQ(seen[0].rec.CallId, 0);
    EXPECT_EQ(seen[1000].rec.CallId, 1000);
    EXPECT_EQ(ring.Index(), 1);
}

TEST_F(RingTest, EventWithoutTextHasZeroTextBytes) {
    ring.Post(3, SipEventMediaState, 2, 1);
    plat::DispatchPosted();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rec.AccId, 3);
    EXPECT_EQ(seen[0].rec.TextLen, 0);
    for (int i = 0; i < kTextBytes; ++i) ASSERT_EQ(seen[0].rec.Text[i], 0);
}

TEST_F(RingTest, NothingIsPostedWithoutAWindow) {
    ring.Post(0, SipEventInitialized, 1, 0, "Intialized!");
    ring.SetWindow(0);
    // A refused post returns -1 and takes no slot, so the index stays at 1; the event queued
    // before the window was removed still arrives.
    EXPECT_EQ(ring.Post(0, SipEventError, 70004, 0, "late"), -1);
    EXPECT_EQ(ring.Index(), 1);
    plat::DispatchPosted();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rec.Type, SipEventInitialized);
}

TEST_F(RingTest, ThreadsNeverShareASlot) {
    // 4 * 300 = 1200 posts exceed the 1000 slots, so the threads also meet at the wrap: message
    // 1000 is back in slot 0.
    constexpr int kThreads = 4, kEach = 300;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) ring.Post(t, SipEventDtmf, i, '0' + t);
        });
    for (auto& t : ts) t.join();
    plat::DispatchPosted();
    ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
    std::vector<int> perThread(kThreads, 0);
    for (size_t i = 0; i < seen.size(); ++i) {
        // Holds only if taking a slot and queueing its message are one step; a thread overtaken
        // between the two would deliver its slot out of order.
        EXPECT_EQ(seen[i].slot, i % kRingSlots);
        const auto& r = seen[i].rec;
        // These two stop the test on a bad id, because it indexes perThread below.
        ASSERT_GE(r.AccId, 0);
        ASSERT_LT(r.AccId, kThreads);
        EXPECT_EQ(r.Code, '0' + r.AccId);
        EXPECT_EQ(r.CallId, perThread[r.AccId]++);  // each thread's events in its order
    }
}

}  // namespace
