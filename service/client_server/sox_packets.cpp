#include "service/client_server/sox_packets.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace {

// Whether the text (after trimming) is one complete JSON document.
bool isCompleteJson(const QByteArray& bytes) {
    QByteArray t = bytes.trimmed();
    if (t.isEmpty()) return false;
    QJsonParseError err{};
    QJsonDocument::fromJson(t, &err);
    return err.error == QJsonParseError::NoError;
}

// Drops the bytes of a refused line up to its CR LF (a last CR is kept: its
// LF may come with the next receive).
SoxReadStep dropRefused(SoxBuffer& b) {
    SoxReadStep r;
    qsizetype end = b.bytes.indexOf("\r\n", b.head);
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

// Unframed data: everything held is one delivery, except a trailing piece
// without CR LF that is not complete JSON - the rest of that line is still
// on its way, so the piece waits in front of the next receive.
void takeUnframed(SoxBuffer& b, SoxReadStep& r) {
    b.Compact();
    QByteArray& held = b.bytes;
    if (held.size() > kSoxMaxLine) {
        // A line past the limit is refused whole: the lines before it still
        // go, nothing of it does; the rest after it waits for the next step.
        for (qsizetype start = 0;;) {
            qsizetype end = held.indexOf("\r\n", start);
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
                    r.more = true;
                }
                return;
            }
            if (end < 0) break;
            start = end + 2;
        }
    }
    qsizetype lineEnd = held.lastIndexOf("\r\n");
    qsizetype tailStart = lineEnd < 0 ? 0 : lineEnd + 2;
    if (tailStart < held.size() && !isCompleteJson(held.mid(tailStart))) {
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
