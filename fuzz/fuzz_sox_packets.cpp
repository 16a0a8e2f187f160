// Fuzz target of the socket engine's packet reader: bytes arrive in pieces
// of the sizes the input chooses, each piece is appended to the receive
// buffer and the reader runs until it says nothing more can come, as the
// engine's receive pass does. Whatever arrives, the reader ends every pass,
// keeps its buffer consistent, never hands out more than came in nor a
// line over the line limit, and refuses no line within it; a
// stream made of framed packets alone gives exactly those packets back, in
// order, however it is cut. The reader's own count of the bytes it searched
// stays within a few times the bytes that came, so a long line in many
// small pieces costs about its length, not its length squared.
//
// The input: one byte of mode (its last byte), then operations.
//   mode even: raw - each operation is a piece length (1 to 4096 bytes) and
//              the piece, or a run of one byte repeated (up to 4 KiB), until
//              16 KiB came. A sample of the inputs, one in kLongSample
//              chosen by a hash of all their bytes, first receives a line
//              within 512 bytes of the line limit - a head from the input
//              and a run of one byte, in pieces of 1 to 64 KiB - so that
//              the operations after it end it or take it over the limit
//              at the byte the input chooses. The hash keeps the
//              sample that small however the corpus grows: a mutation of a
//              sampled input is sampled no more often than any other.
//   mode odd:  framed - each operation is a payload, sent framed, and the
//              stream is cut at lengths the input chooses.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <QByteArray>

#include "service/client_server/sox_packets.h"

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_sox_packets: %s\n", what);
        std::abort();
    }
}

// What the reader handed out so far.
struct Seen {
    bool keep = false;  // keep the packets, not only their bytes
    std::vector<QByteArray> packets;
    std::int64_t bytes = 0;
    std::int64_t steps = 0;
    std::int64_t searched = 0;  // bytes the reader searched for a CR LF
    std::int64_t parses = 0;    // JSON parses it made
};

// The longest stretch of `bytes` without CR LF.
qsizetype LongestLine(const QByteArray& bytes) {
    qsizetype longest = 0;
    for (qsizetype start = 0;;) {
        const qsizetype end = bytes.indexOf("\r\n", start);
        longest = std::max(longest, (end < 0 ? bytes.size() : end) - start);
        if (end < 0) return longest;
        start = end + 2;
    }
}

// One receive: the piece is appended, the reader runs to its end.
void Receive(SoxBuffer& b, const QByteArray& piece, Seen& seen) {
    b.bytes.append(piece);
    // Each step that says "more" takes bytes from the front or ends a
    // refused line, so a pass has at most one step per byte held, and two
    // more.
    std::int64_t steps = 0;
    const std::int64_t limit = static_cast<std::int64_t>(b.Held()) + 2;
    while (SoxReaderHasWork(b)) {
        Check(++steps <= limit, "the reader does not end its pass");
        const std::int32_t before = b.Held();
        SoxReadStep step = SoxReadNext(b);
        ++seen.steps;
        seen.searched += step.bytesSearched;
        seen.parses += step.jsonParses;
        Check(step.bytesSearched >= 0 && step.jsonParses >= 0 && step.jsonParses <= 1, "a step's work counts are off");
        Check(b.head >= 0 && b.head <= b.bytes.size(), "the buffer's front lies outside its bytes");
        Check(b.Held() <= before, "a step grew the buffer");
        if (step.progress) Check(step.bytesRecv >= 0 && step.bytesRemaining >= 0, "negative progress");
        if (step.delivered) {
            Check(!step.packet.isEmpty(), "an empty packet delivered");
            Check(step.packet.size() <= before, "a packet longer than the bytes held");
            Check(LongestLine(step.packet) <= kSoxMaxLine, "a line over the limit delivered");
            if (seen.keep) seen.packets.push_back(step.packet);
            seen.bytes += step.packet.size();
        } else {
            Check(step.packet.isEmpty(), "a packet that was not delivered");
        }
        if (step.refusedLine > 0) Check(step.refusedLine > kSoxMaxLine, "a line within the limit refused");
        if (!step.more) break;
    }
}

// Raw inputs that first bring a line near the limit: one in this many.
constexpr std::uint32_t kLongSample = 256;

// Bytes a raw input feeds after its line near the limit, or without one.
constexpr std::int64_t kRawBytes = 16 * 1024;

bool InLongSample(const std::uint8_t* data, std::size_t size) {
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    return h % kLongSample == 0;
}

void Raw(FuzzedDataProvider& in, bool nearTheLimit) {
    SoxBuffer b;
    Seen seen;
    std::int64_t fed = 0;
    auto receive = [&](const QByteArray& piece) {
        fed += piece.size();
        Receive(b, piece, seen);
        Check(seen.bytes + b.Held() <= fed, "more bytes handed out and held than came in");
        Check(seen.searched <= 4 * fed + 8 * seen.steps, "the reader searched the same bytes again and again");
    };
    if (nearTheLimit) {
        const std::string head = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(0, 16));
        const char pad = static_cast<char>(in.ConsumeIntegral<std::uint8_t>());
        const qsizetype length = kSoxMaxLine - 512 + in.ConsumeIntegralInRange<qsizetype>(0, 1024);
        const qsizetype step = 1024 * in.ConsumeIntegralInRange<qsizetype>(1, 64);
        const QByteArray run(step, pad);
        QByteArray piece = QByteArray::fromStdString(head);
        // A start that is a frame count would make it frames, not one line.
        const std::int32_t count = SoxReadCount(piece + QByteArray(4, pad));
        const bool line = count < 0 || count >= kSoxUnframed;
        for (qsizetype left = line ? length - piece.size() : 0; left > 0; piece.clear()) {
            const qsizetype n = std::min(step - piece.size(), left);
            piece += run.first(n);
            left -= n;
            receive(piece);
        }
    }
    const std::int64_t until = fed + kRawBytes;
    while (in.remaining_bytes() > 0 && fed < until) {
        QByteArray piece;
        if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
            const int count = in.ConsumeIntegralInRange<int>(1, 4096);
            piece = QByteArray(count, static_cast<char>(in.ConsumeIntegral<std::uint8_t>()));
        } else {
            const std::string bytes = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(1, 4096));
            piece = QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
        }
        if (piece.isEmpty()) break;
        receive(piece);
    }
}

void Framed(FuzzedDataProvider& in) {
    std::vector<QByteArray> sent;
    QByteArray stream;
    std::vector<std::size_t> cuts;
    while (in.remaining_bytes() > 0) {
        const std::string payload = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(1, 2048));
        if (payload.empty()) break;
        sent.emplace_back(payload.data(), static_cast<qsizetype>(payload.size()));
        stream += SoxFrame(sent.back());
        cuts.push_back(in.ConsumeIntegralInRange<std::size_t>(1, 3000));
    }
    SoxBuffer b;
    Seen seen;
    seen.keep = true;
    qsizetype at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
        const qsizetype n = static_cast<qsizetype>(cuts.empty() ? stream.size() : cuts[i % cuts.size()]);
        Receive(b, stream.mid(at, n), seen);
        at += n;
    }
    Check(seen.packets == sent, "framed packets do not come back as they were sent");
    Check(b.Held() == 0, "bytes left after the last whole packet");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeIntegral<std::uint8_t>() % 2 == 0) Raw(in, InLongSample(data, size));
    else Framed(in);
    return 0;
}
