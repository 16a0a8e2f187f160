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
    std::vector<std::pair<std::int32_t, std::int32_t>> progress;  // bytesRecv, bytesRemaining of each report
};

Read Feed(const std::vector<QByteArray>& receives) {
    Read out;
    SoxBuffer b;
    for (const QByteArray& r : receives) {
        b.bytes.append(r);
        while (SoxReaderHasWork(b)) {
            SoxReadStep step = SoxReadNext(b);
            if (step.progress) out.progress.emplace_back(step.bytesRecv, step.bytesRemaining);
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

namespace {

using Progress = std::vector<std::pair<std::int32_t, std::int32_t>>;

// Every turn of the reader on four bytes or more reports the bytes after the
// count so far and those still missing (0 once the packet is taken).
TEST(SoxPackets, EachTurnReportsTheBytesSoFarAndTheBytesMissing) {
    struct Case {
        const char* what;
        std::vector<QByteArray> receives;
        Progress progress;
        std::vector<QByteArray> deliveries;
    } cases[] = {
        {"the count alone", {Framed("abc").left(4)}, {{0, 3}}, {}},
        {"a packet in three receives", {Framed("abcde").left(5), "bc", "de"}, {{1, 4}, {3, 2}, {5, 0}}, {"abcde"}},
        {"two packets in one receive", {Framed("ab") + Framed("xyz")}, {{9, 0}, {3, 0}}, {"ab", "xyz"}},
        {"a one-byte payload has count 0", {QByteArray("\0\0\0\0z", 5)}, {{1, 0}}, {"z"}},
        {"fewer than four bytes wait unreported", {QByteArray("\x02\0\0", 3)}, {}, {}},
        {"a bare line is one delivery, count bytes included", {"{\"t\":3}\r\n"}, {{5, 0}}, {"{\"t\":3}\r\n"}},
    };
    for (const Case& c : cases) {
        Read r = Feed(c.receives);
        EXPECT_EQ(r.progress, c.progress) << c.what;
        EXPECT_EQ(r.deliveries, c.deliveries) << c.what;
    }
}

// A count of 100001 or more is no frame: what is held goes as it stands; a
// trailing piece without CR LF waits for the rest of its line unless it is
// complete JSON.
TEST(SoxPackets, ACountFromTheLimitOnIsUnframedData) {
    const QByteArray big(100001, 'f');
    const QByteArray bigger = QByteArray(100002 - 2, 'g') + "\r\n";  // count 100001
    struct Case {
        const char* what;
        std::vector<QByteArray> receives;
        std::vector<QByteArray> deliveries;
    } cases[] = {
        {"100001 bytes are still framed", {Framed(big)}, {big}},
        {"one more is taken with its count", {Framed(bigger)}, {Framed(bigger)}},
        {"a bare line in two receives goes whole", {"{\"t\"", ":3}\r\n"}, {"{\"t\":3}\r\n"}},
        {"complete JSON without CR LF goes at once", {"{\"t\":3}"}, {"{\"t\":3}"}},
        {"text without CR LF waits for it", {"abcd", "ef\r\n"}, {"abcdef\r\n"}},
        {"lines go, the cut one waits", {"{\"a\":1}\r\n{\"b\"", ":2}\r\n"}, {"{\"a\":1}\r\n", "{\"b\":2}\r\n"}},
    };
    for (const Case& c : cases) {
        Read r = Feed(c.receives);
        EXPECT_EQ(r.deliveries, c.deliveries) << c.what;
    }
}

TEST(SoxPackets, TheCountIsTheLengthLessOneLittleEndian) {
    EXPECT_EQ(SoxFrame("abc"), QByteArray("\x02\0\0\0abc", 7));
    EXPECT_EQ(SoxFrame(QByteArray(0x10203, 'x')).left(4), QByteArray("\x02\x02\x01\0", 4));
    EXPECT_EQ(SoxReadCount(QByteArray("\x02\x02\x01\0", 4)), 0x10202);
    EXPECT_EQ(SoxReadCount(QByteArray("..\x01\x02\x03\x04", 6), 2), 0x04030201);
    EXPECT_EQ(SoxReadCount(QByteArray("\xff\xff\xff\xff", 4)), -1);
}

}  // namespace
