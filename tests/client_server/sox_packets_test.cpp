// The packet reader on its own: receives go into a buffer the way the
// engine's receive pass puts them, and every step is taken until it stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "service/client_server/sox_packets.h"

namespace {

struct Read {
    std::vector<QByteArray> deliveries;
    std::vector<std::int64_t> refused;
    std::int32_t maxHeld = 0;
    std::int64_t searched = 0;  // bytes searched for CR LF, all steps
    std::int64_t parses = 0;    // JSON parses, all steps
    std::vector<std::size_t> deliveredAfter;  // deliveries so far, after each receive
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
            out.searched += step.bytesSearched;
            out.parses += step.jsonParses;
            if (!step.more) break;
        }
        out.maxHeld = std::max(out.maxHeld, b.Held());
        out.deliveredAfter.push_back(out.deliveries.size());
    }
    return out;
}

// A text in receives of `size` bytes (8 KiB, as the engine takes them).
std::vector<QByteArray> InReceives(const QByteArray& text, qsizetype size = 8192) {
    std::vector<QByteArray> out;
    for (qsizetype at = 0; at < text.size(); at += size) out.push_back(text.mid(at, size));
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

// A long line in small receives is searched for its CR LF and parsed as
// JSON as it grows, not again from its start at every receive.
TEST(SoxPackets, ALongLineInSmallReceivesCostsItsLengthAndOneParseAtMost) {
    // Texts of exactly the limit: `head`, padding, `tail`.
    auto line = [](const QByteArray& head, char pad, const QByteArray& tail) {
        return head + QByteArray(kSoxMaxLine - head.size() - tail.size(), pad) + tail;
    };
    const QByteArray object = line(R"({"t":3,"pad":")", 'x', R"("})");
    const QByteArray bracketsInStrings = line(R"({"t":3,"p":[")", '}', R"(\"]\\"]})");
    const QByteArray badObject = line(R"({"t":x})", ' ', "");
    const QByteArray text = line("", 'a', "");
    const QByteArray open = line(R"({"p":")", 'y', "");
    struct Case {
        const char* what;
        QByteArray sent;
        std::vector<QByteArray> deliveries;
        std::size_t refused;
        std::int64_t parses;
    } cases[] = {
        {"an object without CR LF goes once whole", object, {object}, 0, 1},
        {"with its CR LF in the last receive it is not even parsed", object + "\r\n", {object + "\r\n"}, 0, 0},
        {"brackets and escaped quotes in strings do not end it", bracketsInStrings, {bracketsInStrings}, 0, 1},
        {"a closed object that is no JSON is parsed once while blanks follow", badObject + "\r\n",
         {badObject + "\r\n"}, 0, 1},
        {"a text line is never parsed", text + "\r\n", {text + "\r\n"}, 0, 0},
        {"an object that never closes is refused unparsed", open + "yy\r\n{\"t\":3}\r\n", {"{\"t\":3}\r\n"}, 1, 0},
    };
    for (const Case& c : cases) {
        Read r = Feed(InReceives(c.sent, 100));
        EXPECT_EQ(r.deliveries, c.deliveries) << c.what;
        EXPECT_EQ(r.refused.size(), c.refused) << c.what;
        EXPECT_EQ(r.parses, c.parses) << c.what;
        EXPECT_LE(r.searched, 2 * c.sent.size()) << c.what;
        EXPECT_GE(r.searched, c.sent.size() - 100) << c.what << ": every byte is looked at";
    }
}

TEST(SoxPackets, FramedPacketsAreNotLinesAndKeepTheirBytes) {
    // A framed payload holds any bytes, CR LF or not, up to its count.
    const QByteArray payload = QByteArray(100001, 'f');
    Read r = Feed(InReceives(SoxFrame(payload) + SoxFrame("x\r\n")));
    EXPECT_EQ(r.deliveries, (std::vector<QByteArray>{payload, "x\r\n"}));
    EXPECT_TRUE(r.refused.empty());
}

}  // namespace

namespace {

// The count in front of a payload, as the wire has it: the length minus 1,
// 4 bytes little-endian.
QByteArray Framed(const QByteArray& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size() - 1);
    QByteArray out;
    for (int i = 0; i < 4; ++i) out.append(static_cast<char>((n >> (8 * i)) & 0xff));
    return out + payload;
}

// Framed packets cut at every byte: each payload is delivered once, whole,
// in the receive that brings its last byte, and not before.
TEST(SoxPackets, AFramedPacketCutAnywhereIsDeliveredOnceAfterItsLastByte) {
    const QByteArray first = "{\"t\":3}\r\n", second = "ab";
    struct Case {
        const char* what;
        std::vector<QByteArray> payloads;
    } cases[] = {
        {"one frame", {first}},
        {"two frames back to back", {first, second}},
        {"a one-byte payload behind a frame", {first, "z"}},
    };
    for (const Case& c : cases) {
        QByteArray wire;
        std::vector<qsizetype> ends;  // where each frame's last byte lies, +1
        for (const QByteArray& p : c.payloads) {
            wire += Framed(p);
            ends.push_back(wire.size());
        }
        auto framesEndingBy = [&](qsizetype at) {
            return static_cast<std::size_t>(std::count_if(ends.begin(), ends.end(), [&](qsizetype e) { return e <= at; }));
        };
        for (qsizetype cut = 1; cut < wire.size(); ++cut) {
            SCOPED_TRACE(std::string(c.what) + ", cut at " + std::to_string(cut));
            Read r = Feed({wire.left(cut), wire.mid(cut)});
            EXPECT_EQ(r.deliveries, c.payloads);
            ASSERT_EQ(r.deliveredAfter.size(), 2u);
            EXPECT_EQ(r.deliveredAfter[0], framesEndingBy(cut));
        }
        SCOPED_TRACE(std::string(c.what) + ", a byte a receive");
        Read r = Feed(InReceives(wire, 1));
        EXPECT_EQ(r.deliveries, c.payloads);
        for (qsizetype at = 1; at <= wire.size(); ++at)
            ASSERT_EQ(r.deliveredAfter[static_cast<std::size_t>(at - 1)], framesEndingBy(at)) << "after byte " << at;
    }
}

}  // namespace
