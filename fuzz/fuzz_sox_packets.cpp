// Fuzz target of the socket engine's packet reader: bytes arrive in pieces
// of the sizes the input chooses, each piece is appended to the receive
// buffer and the reader runs until it says nothing more can come, as the
// engine's receive pass does. Whatever arrives, the reader ends every pass,
// keeps its buffer consistent and never hands out more than came in; a
// stream made of framed packets alone gives exactly those packets back, in
// order, however it is cut. The reader's own count of the bytes it searched
// stays within a few times the bytes that came, so a long line in many
// small pieces costs about its length, not its length squared.
//
// The input: one byte of mode, then operations.
//   mode even: raw - each operation is a piece length (1 to 4096 bytes) and
//              the piece, or a run of one byte repeated (up to 256 KiB), so
//              lines can grow past the engine's line limit;
//   mode odd:  framed - each operation is a payload, sent framed, and the
//              stream is cut at lengths the input chooses.
#include <fuzzer/FuzzedDataProvider.h>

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
    std::vector<QByteArray> packets;
    std::int64_t bytes = 0;
    std::int64_t steps = 0;
    std::int64_t searched = 0;  // bytes the reader searched for a CR LF
    std::int64_t parses = 0;    // JSON parses it made
};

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
            seen.packets.push_back(step.packet);
            seen.bytes += step.packet.size();
        } else {
            Check(step.packet.isEmpty(), "a packet that was not delivered");
        }
        if (step.refusedLine > 0) Check(step.refusedLine > kSoxMaxLine, "a line within the limit refused");
        if (!step.more) break;
    }
}

void Raw(FuzzedDataProvider& in) {
    SoxBuffer b;
    Seen seen;
    std::int64_t fed = 0;
    while (in.remaining_bytes() > 0 && fed < 3 * kSoxMaxLine) {
        QByteArray piece;
        if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
            const int count = in.ConsumeIntegralInRange<int>(1, 256 * 1024);
            piece = QByteArray(count, static_cast<char>(in.ConsumeIntegral<std::uint8_t>()));
        } else {
            const std::string bytes = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(1, 4096));
            piece = QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
        }
        if (piece.isEmpty()) break;
        fed += piece.size();
        Receive(b, piece, seen);
        Check(seen.bytes + b.Held() <= fed, "more bytes handed out and held than came in");
        Check(seen.searched <= 4 * fed + 8 * seen.steps, "the reader searched the same bytes again and again");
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
    if (in.ConsumeIntegral<std::uint8_t>() % 2 == 0) Raw(in);
    else Framed(in);
    return 0;
}
