/*
 * Turns a UTF-16 file into lines while reading it in fixed chunks. OpenFile claims a file number,
 * steps over a byte-order mark and loads the first chunk; ReadLine hands out the split pieces and
 * loads further chunks as needed. The last piece may be cut off by the end of its chunk, so it is
 * held back and joined to the next chunk's text until the last chunk is in.
 */
#include "service/foundation/unicode_reader.h"

#include <QFileInfo>

#include "service/foundation/errors.h"
#include "service/foundation/mfile.h"
#include "service/foundation/value.h"

namespace {

[[noreturn]] void badNumber() { throw rt::VbError(52, QStringLiteral("Bad file name or number")); }

// Little-endian UTF-16 bytes as text; an odd last byte forms no character
// and is dropped.
QString fromUtf16Le(const QByteArray& bytes) {
    QString out(bytes.size() / 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < out.size(); ++i)
        out[i] = QChar(static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                             static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return out;
}

}  // namespace

UnicodeReader::~UnicodeReader() { CloseFile(); }

bool UnicodeReader::EOF_() const {
    if (!fileNumber_) badNumber();
    return eof_;
}

std::int32_t UnicodeReader::Length() const {
    if (!fileNumber_) badNumber();
    return rt::RoundToLong(static_cast<double>(length_) / 2.0);
}

void UnicodeReader::CloseFile() {
    lines_.clear();
    if (fileNumber_) MFile::CloseNumber(fileNumber_);
    fileNumber_ = 0;
}

void UnicodeReader::OpenFile(const QString& FileName, const QString& LineDelim) {
    if (fileNumber_) throw rt::VbError(55, QStringLiteral("File already open"));
    int number = MFile::FreeFile();
    if (number == 0) throw rt::VbError(67, QStringLiteral("Too many files"));
    try {
        MFile::OpenNumber(number, FileName, MFile::Mode::BinaryRead);
    } catch (const MFile::FileError& e) {
        throw rt::VbError(e.number, QString::fromUtf8(e.what()));
    }
    fileNumber_ = number;
    path_ = FileName;
    length_ = QFileInfo(FileName).size();
    position_ = 0;
    lines_.clear();
    lastIndex_ = nextIndex_ = 0;
    if (length_ == 0) {
        eof_ = true;
        return;
    }
    if (length_ >= 2) {
        QByteArray bom;
        int count = 2;
        MFile::ReadChunk(path_, 0, count, bom, fileNumber_, true);
        if (bom.size() == 2 && static_cast<unsigned char>(bom[0]) == 0xFF && static_cast<unsigned char>(bom[1]) == 0xFE) {
            length_ -= 2;
            position_ = 2;
        }
    }
    if (length_ == 0) {
        eof_ = true;
        return;
    }
    delimiter_ = LineDelim;
    // A text of 70,000 bytes gives 2 whole chunks and a remainder of 4,464. The chunk size is
    // even, so no two-byte unit is split between chunks.
    wholeChunksLeft_ = length_ / kChunk;
    remainder_ = length_ % kChunk;
    chunkSize_ = kChunk;
    lastChunkRead_ = false;
    eof_ = false;
    lines_ = QStringList{QString()};
    lastIndex_ = 0;
    ReadChunk();
}

void UnicodeReader::ReadChunk() {
    if (wholeChunksLeft_ > 0) {
        --wholeChunksLeft_;
        // A text that is an exact multiple of the chunk size ends here, without an extra empty
        // read.
        if (wholeChunksLeft_ == 0 && remainder_ == 0) lastChunkRead_ = true;
    } else {
        lastChunkRead_ = true;
        chunkSize_ = remainder_;
    }
    QByteArray bytes;
    int count = static_cast<int>(chunkSize_);
    if (count > 0 && MFile::ReadChunk(path_, static_cast<int>(position_), count, bytes, fileNumber_, true) != 0)
        bytes.clear();
    position_ += chunkSize_;
    QString text = fromUtf16Le(bytes);
    // One delimiter at the end of the text is dropped, so with a comma as delimiter "a,b," gives
    // two lines and no empty third.
    if (lastChunkRead_ && !delimiter_.isEmpty() && text.endsWith(delimiter_)) text.chop(delimiter_.size());
    // Joined before the split, so that a delimiter lying across two chunks is found. The split
    // replaces lines_, so ReadLine must have handed out the complete lines first.
    text.prepend(lines_.value(lastIndex_));
    // Splitting at an empty text would break between characters, so the whole file becomes one
    // line instead.
    lines_ = delimiter_.isEmpty() ? QStringList{text} : text.split(delimiter_);
    lastIndex_ = lines_.size() - 1;
    nextIndex_ = 0;
}

QString UnicodeReader::ReadLine() {
    if (!fileNumber_) badNumber();
    if (eof_) throw rt::VbError(62, QStringLiteral("Input past end of file"));
    while (nextIndex_ >= lastIndex_ && !lastChunkRead_) ReadChunk();
    QString line = lines_.value(nextIndex_);
    ++nextIndex_;
    // With {a, b} left after the last chunk, one call returns a, and the next returns b and sets
    // eof_.
    if (lastChunkRead_ && nextIndex_ - 1 == lastIndex_) eof_ = true;
    return line;
}
