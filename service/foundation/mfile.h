// MFile: file and folder helpers, and the process-wide table of file numbers.
//
// A file number names one open file, as in the Windows form runtime: new numbers
// are the lowest free number of 1-255 (OpenFile alone falls back to 256-511).
// Numbers opened through OpenFile are tracked: every open and close of them
// leaves a trace line.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <stdexcept>

namespace MFile {

// Open modes of a file number.
enum class Mode { Binary, Append, Output, BinaryRead };

// The error of an open that failed (number as the runtime numbers it:
// 53 file not found, 67 too many files, 75 access error, 76 path not found).
struct FileError : std::runtime_error {
    int number;
    FileError(int n, const std::string& what) : std::runtime_error(what), number(n) {}
};

// ---- file numbers ---------------------------------------------------------------
// Lowest free number from `first` to `last`; 0 when none is free.
int FreeFile(int first = 1, int last = 255);
// Opens `path` on `number`; throws FileError.
void OpenNumber(int number, const QString& path, Mode mode);
// Closes a number whatever table it is in (the plain close of the runtime).
void CloseNumber(int number);
bool IsOpen(int number);
// Writes at the number's current position; false on error.
bool WriteNumber(int number, const QByteArray& bytes);
// Appends `bytes` to a number opened for appending, whole or not at all: when
// a write fails part way (a file-size limit, a full disk, an I/O error) the
// file is cut back to where it ended before. False with errno set then.
bool AppendWhole(int number, const QByteArray& bytes);
// The same on a descriptor opened with O_APPEND; async-signal-safe.
bool AppendWhole(int fd, const char* data, std::size_t size);

// ---- tracked numbers ------------------------------------------------------------
int OpenFile(const QString& path, int mode);  // 1 binary, else append; throws FileError
void CloseFile(int& number);
void CloseAllFiles();
int TrackedCount();

// ---- tests and names ------------------------------------------------------------
bool FileExists(const QString& path);
bool IsFolder(const QString& path);
bool FolderExists(const QString& path);
QString TrimAtNull(const QString& text);
QString NameAfterSlash(const QString& path);
QString AddBackslash(const QString& path);
QString StripNulls(const QString& text);
QString GetFolderPath(const QString& path);
QString GetExtension(const QString& path);
QString GetBaseName(const QString& path);
QString GetFileName(const QString& path);
QString PopToken(QString& text, QChar separator);
QString NormalizeFolderPath(QString& path, int kind);

// ---- folders and files ----------------------------------------------------------
bool RemoveFolder(const QString& path);
bool KillFile(const QString& path);
bool CopyFileTo(const QString& source, const QString& target, bool overwrite);
int ListFilesRecursive(const QString& folder, QStringList& list, bool includeFolders);
bool DeleteFolderTree(const QString& folder);
int CreateFolderTree(const QString& path);
// The same with the folders it makes open to their owner alone (0700), for
// the folders of recordings, logs, settings and recognition work.
int CreatePrivateFolderTree(const QString& path);
QStringList ListFolder(const QString& folder, int mode);

// ---- contents -------------------------------------------------------------------
QString ReadTextFile(const QString& path);
// Whole-file rewrites go through a temporary file beside the target and a
// rename, so a reader (or a restart after an abrupt stop) finds either the
// old file or the new one, whole. A new file is 0600; an existing one keeps
// its mode. False on any failure, the old file then untouched.
bool ReplaceFile(const QString& path, const QByteArray& bytes);
// Removes from `folder` the temporaries ReplaceFile leaves when the process
// ends during a rewrite (".NAME.XXXXXX", regular files only); their names.
QStringList RemoveRewriteTemporaries(const QString& folder);
bool WriteTextFile(const QString& path, const QString& text);
void WriteBytes(const QString& path, const QByteArray& bytes, int number);
int ReadChunk(const QString& path, int offset, int& count, QByteArray& buffer, int number, bool wholeChunksOnly);
bool AppendLine(const QString& path, const QString& text, int number);
void ReadAllBytes(const QString& path, QByteArray& bytes);

}  // namespace MFile
