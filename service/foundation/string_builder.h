// cStringBuilder: a growable text buffer that grows by whole chunks, so that
// appending costs time in proportion to the added text.
//
// Sizes are kept in bytes (two per character) and shown in characters. The
// buffer beyond the used length holds filler spaces or stale characters.
#pragma once

#include <QString>
#include <cstdint>

class cStringBuilder {
public:
    std::int32_t Length() const { return usedBytes_ / 2; }
    std::int32_t Capacity() const { return capacityBytes_ / 2; }
    std::int32_t ChunkSize() const { return chunkBytes_ / 2; }
    // Error 5 for a value below 1 character (growth needs a positive step).
    void ChunkSize(std::int32_t iChunkSize);

    QString Tostring() const { return buffer_.left(Length()); }
    // Replaces the whole content; the empty text is the same as Clear.
    void TheString(const QString& sThis);
    void Clear();

    void AppendNL(const QString& sThis);
    void Append(const QString& sThis);
    void Append(QStringView sThis);
    void AppendByVal(QString sThis) { Append(sThis); }
    // Inserts before the character at 0-based offset iIndex (0 to Length,
    // else error 9).
    void Insert(std::int32_t iIndex, const QString& sThis);
    void InsertByVal(std::int32_t iIndex, QString sThis) { Insert(iIndex, sThis); }
    // Removes lLen characters from 0-based offset iIndex; error 9 when either
    // is negative or the range runs past Length.
    void Remove(std::int32_t iIndex, std::int32_t lLen);
    // 1-based position of the first occurrence of sToFind that begins at or
    // after lStartIndex (from the first character when 0 or less) and lies
    // wholly in the used text; compare 0 binary, 1 without regard to case;
    // 0 when there is none.
    std::int32_t Find(const QString& sToFind, std::int32_t lStartIndex = 1, std::int32_t compare = 0) const;
    // Gives back whole chunks of free capacity, leaving at most one.
    void HeapMinimize();

private:
    // Grows the capacity by whole chunks until `neededBytes` fit.
    void Reserve(std::int64_t neededBytes);

    QString buffer_;  // buffer_.size() == capacity in characters
    std::int32_t usedBytes_ = 0;
    std::int32_t capacityBytes_ = 0;
    std::int32_t chunkBytes_ = 16384;
};
