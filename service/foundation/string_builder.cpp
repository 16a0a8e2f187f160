/*
 * Builds a long text in place inside one over-allocated string, so that most small appends need no
 * new memory. The string's size is the capacity, padded with spaces, and usedBytes_ marks where
 * the real text ends. Sizes are counted in bytes, two per UTF-16 unit, while callers give indexes
 * and lengths in characters. Writers call Reserve before they copy and raise usedBytes_ last.
 */
#include "service/foundation/string_builder.h"

#include <cstring>

#include "service/foundation/errors.h"

void cStringBuilder::ChunkSize(std::int32_t iChunkSize) {
    // The upper limit keeps the doubled value within 32 bits.
    if (iChunkSize < 1 || iChunkSize > INT32_MAX / 2) rt::Raise(rt::ErrInvalidArgument);
    chunkBytes_ = iChunkSize * 2;
}

void cStringBuilder::Reserve(std::int64_t neededBytes) {
    if (neededBytes <= capacityBytes_) return;
    // Rounds the shortfall up to whole chunks: with chunkBytes_ 20 and capacity 0, a need of 50
    // bytes gives (50 + 19) / 20 = 3 chunks, so 60 bytes or 30 spaces.
    const std::int64_t chunks = (neededBytes - capacityBytes_ + chunkBytes_ - 1) / chunkBytes_;
    const std::int64_t newCapacity = capacityBytes_ + chunks * chunkBytes_;
    if (newCapacity > INT32_MAX - 1) rt::Raise(rt::ErrOverflow);
    // one concatenation of filler spaces
    buffer_.append(QString(static_cast<qsizetype>((newCapacity - capacityBytes_) / 2), u' '));
    capacityBytes_ = static_cast<std::int32_t>(newCapacity);
}

void cStringBuilder::TheString(const QString& sThis) {
    if (sThis.isEmpty()) {
        Clear();
        return;
    }
    // Existing capacity is kept for a shorter text; only the empty text releases the buffer.
    Reserve(static_cast<std::int64_t>(sThis.size()) * 2);
    std::memcpy(buffer_.data(), sThis.constData(), static_cast<size_t>(sThis.size()) * 2);
    usedBytes_ = static_cast<std::int32_t>(sThis.size() * 2);
}

void cStringBuilder::Clear() {
    buffer_ = QString();
    usedBytes_ = 0;
    capacityBytes_ = 0;
}

void cStringBuilder::AppendNL(const QString& sThis) {
    Append(sThis);
    Append(QStringView(u"\r\n"));
}

void cStringBuilder::Append(const QString& sThis) { Append(QStringView(sThis)); }

void cStringBuilder::Append(QStringView sThis) {
    const std::int64_t n = static_cast<std::int64_t>(sThis.size()) * 2;
    if (n == 0) return;
    Reserve(usedBytes_ + n);
    std::memcpy(reinterpret_cast<char*>(buffer_.data()) + usedBytes_, sThis.data(), static_cast<size_t>(n));
    usedBytes_ += static_cast<std::int32_t>(n);
}

void cStringBuilder::Insert(std::int32_t iIndex, const QString& sThis) {
    if (iIndex < 0 || iIndex > Length()) rt::Raise(rt::ErrSubscript);
    const std::int64_t n = static_cast<std::int64_t>(sThis.size()) * 2;
    if (n == 0) return;
    Reserve(usedBytes_ + n);
    // Taken after Reserve, because growing may move the buffer.
    char* base = reinterpret_cast<char*>(buffer_.data());
    const std::int64_t p = static_cast<std::int64_t>(iIndex) * 2;
    // The tail moves up first to open the gap; its old and new places may overlap, hence memmove.
    std::memmove(base + p + n, base + p, static_cast<size_t>(usedBytes_ - p));
    std::memcpy(base + p, sThis.constData(), static_cast<size_t>(n));
    usedBytes_ += static_cast<std::int32_t>(n);
}

void cStringBuilder::Remove(std::int32_t iIndex, std::int32_t lLen) {
    if (iIndex < 0 || lLen < 0 || static_cast<std::int64_t>(iIndex) + lLen > Length()) rt::Raise(rt::ErrSubscript);
    if (lLen == 0) return;
    char* base = reinterpret_cast<char*>(buffer_.data());
    const std::int64_t from = (static_cast<std::int64_t>(iIndex) + lLen) * 2;
    std::memmove(base + static_cast<std::int64_t>(iIndex) * 2, base + from, static_cast<size_t>(usedBytes_ - from));
    // Capacity stays as it is; the bytes behind the new end are leftovers that usedBytes_
    // excludes.
    usedBytes_ -= lLen * 2;
}

std::int32_t cStringBuilder::Find(const QString& sToFind, std::int32_t lStartIndex, std::int32_t compare) const {
    const qsizetype start = lStartIndex <= 0 ? 0 : lStartIndex - 1;
    // Searching only the used part keeps the padding from matching. Start and result count from 1,
    // with 0 for not found.
    const QStringView used = QStringView(buffer_).left(Length());
    if (start > used.size()) return 0;
    const qsizetype at = used.indexOf(sToFind, start, compare == 0 ? Qt::CaseSensitive : Qt::CaseInsensitive);
    if (at < 0 || at >= used.size()) return 0;
    return static_cast<std::int32_t>(at + 1);
}

void cStringBuilder::HeapMinimize() {
    std::int32_t freeBytes = capacityBytes_ - usedBytes_;
    if (freeBytes <= chunkBytes_) return;
    // Drops whole chunks until at most one chunk is free: chunk 20, capacity 100 and 30 used leave
    // capacity 40.
    while (freeBytes > chunkBytes_) {
        capacityBytes_ -= chunkBytes_;
        freeBytes -= chunkBytes_;
    }
    // The string must shrink along with capacityBytes_, since Reserve appends on the assumption
    // that both agree.
    buffer_.truncate(capacityBytes_ / 2);
    buffer_.squeeze();
}
