#include "service/client_server/sox_packets.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <algorithm>

namespace {

// Whether the text (after trimming) is one complete JSON document.
bool isCompleteJson(const QByteArray& bytes, SoxReadStep& r) {
    QByteArray t = bytes.trimmed();
    if (t.isEmpty()) return false;
    ++r.jsonParses;
    QJsonParseError err{};
    QJsonDocument::fromJson(t, &err);
    return err.error == QJsonParseError::NoError;
}

// The first CR LF in `held` from `from` on (-1: none), counting the bytes looked at.
qsizetype findLineEnd(const QByteArray& held, qsizetype from, SoxReadStep& r) {
    qsizetype end = held.indexOf("\r\n", from);
    r.bytesSearched += (end < 0 ? held.size() : end + 2) - from;
    return end;
}

// Drops the bytes of a refused line up to its CR LF (a last CR is kept: its
// LF may come with the next receive).
SoxReadStep dropRefused(SoxBuffer& b) {
    SoxReadStep r;
    qsizetype end = findLineEnd(b.bytes, b.head, r);
    if (end < 0) {
        bool cr = b.Held() > 0 && b.bytes.endsWith('\r');
        b.bytes = cr ? QByteArray("\r") : QByteArray();
        b.head = 0;
        return r;
    }
    b.Drop(static_cast<std::int32_t>(end) + 2 - b.head);
    b.refusing = false;
    r.more = true;
    return r;
}

// Held bytes past the limit: a line over it is refused whole - the lines
// before it still go, nothing of it does, the rest after it waits for the
// next step. `first` is the end of the first line, already found. False
// when no line is over the limit.
bool refuseLongLine(SoxBuffer& b, qsizetype first, SoxReadStep& r) {
    QByteArray& held = b.bytes;
    for (qsizetype start = 0, end = first;;) {
        qsizetype length = (end < 0 ? held.size() : end) - start;
        if (length > kSoxMaxLine) {
            r.refusedLine = length;
            if (start > 0) {
                r.delivered = true;
                r.packet = held.left(start);
            }
            if (end < 0) {
                b.Reset();
                b.refusing = true;
            } else {
                held.remove(0, end + 2);
                b.waiting = {};
                r.more = true;
            }
            return true;
        }
        if (end < 0) return false;
        start = end + 2;
        end = findLineEnd(held, start, r);
    }
}

// The piece from `tailStart` on, without CR LF, seen by the waiting line's
// scan: whether it is complete JSON (parsed at most once while it waits).
bool tailIsJson(SoxBuffer& b, qsizetype tailStart, SoxReadStep& r) {
    SoxWaitingLine& w = b.waiting;
    const qsizetype seen = tailStart + w.searched;
    w.json.Feed(b.bytes.constData() + seen, b.bytes.size() - seen);
    w.searched = static_cast<std::int32_t>(b.bytes.size() - tailStart);
    if (w.notJson || w.json.Seen() != JsonEndScan::Verdict::Whole) return false;
    if (isCompleteJson(b.bytes.mid(tailStart), r)) return true;
    w.notJson = true;
    return false;
}

// Unframed data: everything held is one delivery, except a trailing piece
// without CR LF that is not complete JSON - the rest of that line is still
// on its way, so the piece waits in front of the next receive. The piece's
// bytes already searched are not searched again.
void takeUnframed(SoxBuffer& b, SoxReadStep& r) {
    b.Compact();
    QByteArray& held = b.bytes;
    if (b.waiting.searched > held.size()) b.waiting = {};
    // A CR at the end of the waiting piece may meet its LF now.
    qsizetype first = findLineEnd(held, std::max(0, b.waiting.searched - 1), r);
    if (held.size() > kSoxMaxLine && refuseLongLine(b, first, r)) return;
    qsizetype tailStart = 0;
    if (first >= 0) {
        qsizetype lineEnd = held.lastIndexOf("\r\n");
        r.bytesSearched += held.size() - lineEnd;
        tailStart = lineEnd + 2;
        b.waiting = {};
    }
    if (tailStart < held.size() && !tailIsJson(b, tailStart, r)) {
        if (tailStart == 0) return;
        r.delivered = true;
        r.packet = held.left(tailStart);
        held.remove(0, tailStart);
        r.more = true;
        return;
    }
    r.delivered = true;
    r.packet = held;
    b.Reset();
    r.more = true;
}

}  // namespace

std::int32_t SoxReadCount(const QByteArray& bytes, int offset) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[offset + i])) << (8 * i);
    return static_cast<std::int32_t>(v);
}

QByteArray SoxFrame(const QByteArray& payload) {
    QByteArray out;
    std::uint32_t n = static_cast<std::uint32_t>(payload.size() - 1);
    out.reserve(payload.size() + 4);
    for (int i = 0; i < 4; ++i) out.append(static_cast<char>((n >> (8 * i)) & 0xFF));
    out.append(payload);
    return out;
}

bool SoxReaderHasWork(const SoxBuffer& b) { return b.refusing ? b.Held() > 0 : b.Held() >= 4; }

SoxReadStep SoxReadNext(SoxBuffer& b) {
    if (b.refusing) return dropRefused(b);
    SoxReadStep r;
    if (b.Held() < 4) return r;
    std::int32_t n = SoxReadCount(b.bytes, b.head);
    std::int32_t have = b.Held() - 4;
    bool framed = n >= 0 && n < kSoxUnframed;  // a negative count is no frame either
    r.progress = true;
    r.bytesRecv = have;
    if (framed && have <= n) {
        r.bytesRemaining = n + 1 - have;
        return r;
    }
    if (!framed) {
        takeUnframed(b, r);
        return r;
    }
    r.delivered = true;
    r.packet = b.bytes.mid(b.head + 4, n + 1);
    b.Drop(n + 5);
    r.more = true;
    return r;
}
