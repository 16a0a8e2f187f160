// The packet reader on its own: receives go into a buffer the way the
// engine's receive pass puts them, and every step is taken until it stops.
#include <gtest/gtest.h>

#include <vector>

#include "service/client_server/sox_packets.h"

namespace {

struct Read {
    std::vector<QByteArray> deliveries;
    std::vector<std::int64_t> refused;
    std::int32_t maxHeld = 0;
};

Read Feed(const std::vector<QByteArray>& receives) {
    Read out;
    SoxBuffer b;
    for (const QByteArray& r : receives) {
        b.bytes.append(r);
        while (SoxReaderHasWork(b)) {
            SoxReadStep step = SoxReadNext(b);
            if (step.delivered) out.deliveries.push_back(step.packet);
            if (step.refusedLine > 0) out.refused.push_back(step.refusedLine);
            if (!step.more) break;
        }
        out.maxHeld = std::max(out.maxHeld, b.Held());
    }
    return out;
}

// A text in receives of 8 KiB, as the engine takes them.
std::vector<QByteArray> InReceives(const QByteArray& text) {
    std::vector<QByteArray> out;
    for (qsizetype at = 0; at < text.size(); at += 8192) out.push_back(text.mid(at, 8192));
    return out;
}

std::vector<QByteArray> operator+(std::vector<QByteArray> a, const std::vector<QByteArray>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SoxPackets, ALineOverTheLimitIsRefusedWholeAndTheNextLineRuns) {
    const QByteArray atLimit(kSoxMaxLine, 'a');
    const QByteArray overLimit(kSoxMaxLine + 1, 'b');
    const QByteArray next = "{\"t\":3}\r\n";
    struct Case {
        const char* what;
        std::vector<QByteArray> receives;
        std::vector<QByteArray> deliveries;
        std::size_t refused;
    } cases[] = {
        {"a line of exactly the limit still goes", InReceives(atLimit) + std::vector<QByteArray>{"\r\n" + next},
         {atLimit + "\r\n" + next}, 0},
        {"one byte more is refused, the next line runs", InReceives(overLimit) + std::vector<QByteArray>{"tail\r\n" + next},
         {next}, 1},
        {"the line's CR LF split over two receives", InReceives(overLimit) + std::vector<QByteArray>{"tail\r", "\n" + next},
         {next}, 1},
        {"a CR inside the refused line is no end", InReceives(overLimit) + std::vector<QByteArray>{"x\ry", "\r\n" + next},
         {next}, 1},
        {"complete lines in front of it still go", {"{\"a\":1}\r\n" + overLimit, "\r\n" + next},
         {"{\"a\":1}\r\n", next}, 1},
        {"a refused JSON text runs no part of it", InReceives("{\"t\":3,\"pad\":\"" + overLimit + "\"}") +
         std::vector<QByteArray>{"\r\n" + next}, {next}, 1},
        {"two long lines are refused one by one", InReceives(overLimit + "\r\n" + overLimit + "\r\n" + next),
         {next}, 2},
    };
    for (const Case& c : cases) {
        Read r = Feed(c.receives);
        EXPECT_EQ(r.deliveries, c.deliveries) << c.what;
        EXPECT_EQ(r.refused.size(), c.refused) << c.what;
        for (std::int64_t n : r.refused) EXPECT_GT(n, kSoxMaxLine) << c.what;
    }
}

TEST(SoxPackets, AnEndlessLineKeepsTheBufferSmall) {
    const QByteArray chunk(8192, 'z');
    std::vector<QByteArray> receives(3 * kSoxMaxLine / chunk.size(), chunk);
    Read r = Feed(receives);
    EXPECT_TRUE(r.deliveries.empty());
    EXPECT_EQ(r.refused.size(), 1u);
    EXPECT_LE(r.maxHeld, kSoxMaxLine + chunk.size());
    SoxBuffer b;
    b.refusing = true;
    b.bytes = chunk;
    SoxReadNext(b);
    EXPECT_EQ(b.Held(), 0);
    EXPECT_TRUE(b.refusing);
}

TEST(SoxPackets, FramedPacketsAreNotLinesAndKeepTheirBytes) {
    // A framed payload holds any bytes, CR LF or not, up to its count.
    const QByteArray payload = QByteArray(100001, 'f');
    Read r = Feed(InReceives(SoxFrame(payload) + SoxFrame("x\r\n")));
    EXPECT_EQ(r.deliveries, (std::vector<QByteArray>{payload, "x\r\n"}));
    EXPECT_TRUE(r.refused.empty());
}

}  // namespace
