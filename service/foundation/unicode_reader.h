// UnicodeReader: reads a UTF-16 little-endian text file line by line in
// chunks of 32,768 bytes, splitting at a delimiter the caller chooses.
// At most one chunk and one pending partial line are held in memory.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

class UnicodeReader {
public:
    static constexpr std::int64_t kChunk = 32768;

    UnicodeReader() = default;
    ~UnicodeReader();
    UnicodeReader(const UnicodeReader&) = delete;
    UnicodeReader& operator=(const UnicodeReader&) = delete;

    // True once the last line was handed out (or the file is empty); error
    // 52 when no file is open.
    bool EOF_() const;
    bool IsOpen() const { return fileNumber_ != 0; }
    // The text's length in characters; error 52 when no file is open.
    std::int32_t Length() const;
    void CloseFile();
    // The next line without its delimiter; error 62 past the end.
    QString ReadLine();
    // Error 55 when a file is open; the open's own errors reach the caller
    // (as rt::VbError with the runtime's number) and leave the reader closed.
    void OpenFile(const QString& FileName, const QString& LineDelim);

private:
    void ReadChunk();

    int fileNumber_ = 0;
    QString path_;
    std::int64_t length_ = 0;
    std::int64_t position_ = 0;
    QString delimiter_;
    std::int64_t wholeChunksLeft_ = 0;
    std::int64_t remainder_ = 0;
    std::int64_t chunkSize_ = kChunk;
    bool lastChunkRead_ = false;
    bool eof_ = false;
    QStringList lines_;
    qsizetype lastIndex_ = 0;
    qsizetype nextIndex_ = 0;
};
