/*
 * Decodes one raw result record by fixed offsets: type at 4, the two lengths at 16 and 20, the
 * text at 24 and the id at 2072, which is 24 + 2048. Both helpers check the record's size before
 * they read.
 */
#include "service/speech/asr_event.h"

#include <QByteArray>
#include <algorithm>

#include "platform/core/codec.h"

namespace modAliyunASR {
namespace {

std::int32_t le32(const std::vector<std::uint8_t>& r, std::size_t at) {
    if (r.size() < at + 4) return 0;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(r[at]) | (static_cast<std::uint32_t>(r[at + 1]) << 8) |
                                     (static_cast<std::uint32_t>(r[at + 2]) << 16) |
                                     (static_cast<std::uint32_t>(r[at + 3]) << 24));
}

// Decodes first and cuts afterwards, because `chars` counts characters, not bytes. NULs go last,
// so they still count towards that length.
QString field(const std::vector<std::uint8_t>& r, std::size_t at, std::size_t size, std::int32_t chars) {
    QByteArray bytes;
    if (r.size() > at)
        bytes = QByteArray(reinterpret_cast<const char*>(r.data() + at), static_cast<qsizetype>(std::min(size, r.size() - at)));
    QString text = plat::FromAnsi(bytes);
    text = text.left(chars < 0 ? 0 : chars);
    text.remove(QChar(0));
    return text;
}

}  // namespace

AsrEvent DecodeAsrEvent(const std::vector<std::uint8_t>& record) {
    AsrEvent e;
    e.type = le32(record, 4);
    e.text = field(record, 24, 2048, le32(record, 16));
    e.id = field(record, 2072, 256, le32(record, 20));
    return e;
}

}  // namespace modAliyunASR
