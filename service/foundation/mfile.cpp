/*
 * Gives the service numbered files, path helpers and whole-file reads and writes on top of POSIX
 * calls and Qt. A number leads through one table to its descriptor; OpenNumber fills that table
 * and CloseNumber empties it. OpenFile and CloseFile sit above them and keep a second list, which
 * CloseAllFiles uses to close and trace what was left open. Failed opens travel as FileError,
 * which the content helpers turn into a return value or pass over. Rewrites through ReplaceFile
 * stay outside the number table.
 */
#include "service/foundation/mfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/core/codec.h"
#include "service/host/trace.h"

namespace MFile {
namespace {

constexpr int kMaxNumber = 511;
// Files the service creates are its user's alone: logs hold phone numbers,
// recordings and settings are personal. Existing files keep their modes.
constexpr mode_t kFileMode = 0600;

struct OpenEntry {
    int fd = -1;
    QString path;
};

std::map<int, OpenEntry>& numbers() {
    static std::map<int, OpenEntry> table;
    return table;
}

// The open-file table of tracked numbers, in the order they were opened.
// Absent (nullptr) until the first OpenFile and after CloseAllFiles.
std::vector<std::pair<int, QString>>* g_tracked = nullptr;

// Reads through g_tracked without a test, so a caller must have made the list or checked it for
// null first.
std::vector<std::pair<int, QString>>::iterator findTracked(int number) {
    auto& t = *g_tracked;
    for (auto it = t.begin(); it != t.end(); ++it)
        if (it->first == number) return it;
    return t.end();
}

QByteArray native(const QString& path) { return QFile::encodeName(path); }

// Cuts plain spaces only; tabs and line ends stay, unlike with QString::trimmed.
QString trimmed(const QString& s) {
    int a = 0, b = s.size();
    while (a < b && s[a] == ' ') ++a;
    while (b > a && s[b - 1] == ' ') --b;
    return s.mid(a, b - a);
}

bool endsWithSlash(const QString& s) { return !s.isEmpty() && s.endsWith('/'); }

// One entry found by a directory search.
struct Found {
    QString name;
    bool folder;
};

// The name pattern of a directory search as an anchored expression: "*" is
// any run of characters and "?" any one character; everything else, "["
// included, stands for itself.
QRegularExpression namePattern(const QString& name) {
    QString re;
    for (QChar c : name) {
        if (c == '*') re += QStringLiteral(".*");
        else if (c == '?') re += '.';
        else re += QRegularExpression::escape(QString(c));
    }
    // "a*.t?t" becomes "\A(?:a.*\.t.t)\z". The anchors demand the whole name, and the dot option
    // lets a wildcard cross a line break, which a Linux file name may hold.
    return QRegularExpression("\\A(?:" + re + ")\\z",
                              QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
}

// What a search counts: folders and regular files (links followed). FIFOs,
// sockets and devices are not files here: opening one can wait forever.
bool searchable(const QString& path, bool* folder) {
    // Since stat follows links, a link whose target is gone is not counted.
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return false;
    *folder = S_ISDIR(st.st_mode);
    return *folder || S_ISREG(st.st_mode);
}

// A directory search as on Windows: the last part of
// `pattern` may hold the wildcards "*" and "?", names match without regard
// to case, "*.*" matches every name and an existing folder lists "." and "..".
bool search(const QString& pattern, std::vector<Found>& out) {
    QString folder = GetFolderPath(pattern);
    QString name = NameAfterSlash(QString(pattern).replace('\\', '/'));
    QString dir = folder.isEmpty() ? QStringLiteral(".") : folder;
    QFileInfo di(dir);
    if (!di.isDir()) return false;
    // A pattern that ends in a slash names nothing to look for.
    if (name.isEmpty()) return false;
    QDir d(dir);
    // "." and ".." are deliberately not filtered out: they make "*" find something even in an
    // empty folder, which FileExists and FolderExists rely on.
    QStringList entries = d.entryList(QDir::AllEntries | QDir::Hidden | QDir::System, QDir::Name);
    // Taken literally, "*.*" would demand a dot and miss a name such as "README".
    if (name == "*.*") name = "*";
    const QRegularExpression re = namePattern(name);
    for (const QString& e : entries) {
        bool folder = false;
        if (re.match(e).hasMatch() && searchable(d.filePath(e), &folder)) out.push_back({e, folder});
    }
    return !out.empty();
}

// Binary keeps the content and creates a missing file, Append writes each piece at the end, Output
// empties the file first, and BinaryRead is the one mode that never creates.
int openFlags(Mode mode) {
    switch (mode) {
    case Mode::Binary: return O_RDWR | O_CREAT;
    case Mode::Append: return O_WRONLY | O_APPEND | O_CREAT;
    case Mode::Output: return O_WRONLY | O_CREAT | O_TRUNC;
    case Mode::BinaryRead: return O_RDONLY;
    }
    return O_RDONLY;
}

// Text in the system code page, as the runtime writes it.
QByteArray lineBytes(const QString& text) {
    QByteArray b = plat::ToAnsi(text);
    b.append("\r\n", 2);
    return b;
}

// Writes until all `size` bytes are written or a write fails; the bytes
// written (fewer: errno says why). Async-signal-safe.
std::size_t writeFully(int fd, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        // A signal that arrives before any byte was written is no failure, so the same piece is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so one is supplied for callers that report it.
            if (n == 0) errno = EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool writeAll(int fd, const QByteArray& bytes) {
    const auto size = static_cast<std::size_t>(bytes.size());
    return writeFully(fd, bytes.constData(), size) == size;
}

qint64 fileLength(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return -1;
    return st.st_size;
}

}  // namespace

// ---- file numbers ---------------------------------------------------------------

int FreeFile(int first, int last) {
    // The number is found, not reserved: until OpenNumber succeeds on it, a second call gives the
    // same one.
    auto& t = numbers();
    for (int n = first; n <= last; ++n)
        if (!t.count(n)) return n;
    return 0;
}

// The number enters the table only after the open succeeded, so a throw leaves the table as it
// was.
void OpenNumber(int number, const QString& path, Mode mode) {
    if (number <= 0 || number > kMaxNumber) throw FileError(52, "Bad file name or number");
    if (numbers().count(number)) throw FileError(55, "File already open");
    if (path.isEmpty()) throw FileError(75, "Path/File access error");
    // O_CLOEXEC keeps the descriptor out of programs the service starts; the mode counts only when
    // the open creates the file.
    int fd = ::open(native(path).constData(), openFlags(mode) | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        int e = errno;
        // ENOENT covers two cases, so the parent folder is tested: when it is absent the error is
        // 76, otherwise 53.
        if (e == ENOENT) {
            QString folder = QFileInfo(path).absolutePath();
            if (!QFileInfo(folder).isDir()) throw FileError(76, "Path not found");
            throw FileError(53, "File not found");
        }
        if (e == EMFILE || e == ENFILE) throw FileError(67, "Too many files");
        throw FileError(75, "Path/File access error");
    }
    numbers()[number] = OpenEntry{fd, path};
}

// The tracked list is not touched here. A number from OpenFile closed this way leaves its entry
// behind, which the next OpenFile on that number traces and drops.
void CloseNumber(int number) {
    auto& t = numbers();
    auto it = t.find(number);
    if (it == t.end()) return;
    ::close(it->second.fd);
    t.erase(it);
}

bool IsOpen(int number) { return numbers().count(number) != 0; }

bool WriteNumber(int number, const QByteArray& bytes) {
    auto it = numbers().find(number);
    if (it == numbers().end()) return false;
    return writeAll(it->second.fd, bytes);
}

bool AppendWhole(int fd, const char* data, std::size_t size) {
    const std::size_t done = writeFully(fd, data, size);
    if (done == size) return true;
    // Saved because lseek and ftruncate may overwrite the errno of the failed write, which the
    // caller is to see.
    const int err = errno;
    // In append mode the offset is the end of the piece written.
    const off_t end = done > 0 ? ::lseek(fd, 0, SEEK_CUR) : -1;
    // If 30 of 50 bytes went onto a 100-byte file, the offset is 130 and the file is cut back to
    // 100. With nothing written, or after a failed lseek, end is -1 and no cut is made.
    if (end >= static_cast<off_t>(done) && ::ftruncate(fd, end - static_cast<off_t>(done)) != 0) {
        // the piece stays; nothing better can be done with the file
    }
    errno = err;
    return false;
}

bool AppendWhole(int number, const QByteArray& bytes) {
    auto it = numbers().find(number);
    if (it == numbers().end()) {
        errno = EBADF;
        return false;
    }
    return AppendWhole(it->second.fd, bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// ---- tracked numbers ------------------------------------------------------------

int OpenFile(const QString& path, int mode) {
    int number = FreeFile(1, 255);
    if (number == 0) number = FreeFile(256, kMaxNumber);  // too many files: second range
    if (number == 0) throw FileError(67, "Too many files");
    OpenNumber(number, path, mode == 1 ? Mode::Binary : Mode::Append);
    if (!g_tracked) g_tracked = new std::vector<std::pair<int, QString>>;
    // FreeFile has just called this number free, so an entry still listed for it was closed by
    // CloseNumber and not by CloseFile.
    auto stale = findTracked(number);
    if (stale != g_tracked->end()) {
        modTrace::Trace("file warn, closed but not remove, name" + stale->second);
        g_tracked->erase(stale);
    }
    g_tracked->emplace_back(number, path);
    modTrace::Trace("OpenFile Handle:" + QString::number(number) + ", name:" + path);
    return number;
}

// Acts on tracked numbers alone: one opened directly by OpenNumber stays open and keeps its value.
// After a close the caller's variable is 0, so a repeated call does nothing.
void CloseFile(int& number) {
    if (!g_tracked) return;
    auto it = findTracked(number);
    if (it == g_tracked->end()) return;
    CloseNumber(number);
    modTrace::Trace("close file handle:" + QString::number(number) + ", name:" + it->second);
    g_tracked->erase(it);
    number = 0;
}

// Closes what OpenFile tracked and drops the list, which the next OpenFile makes anew. Numbers
// opened by OpenNumber alone are not in this list.
void CloseAllFiles() {
    if (!g_tracked) return;
    for (auto& [n, path] : *g_tracked) {
        modTrace::Trace("file warn, not closed file handler:" + QString::number(n) + ", FileName:" + path);
        CloseNumber(n);
    }
    delete g_tracked;
    g_tracked = nullptr;
}

int TrackedCount() { return g_tracked ? static_cast<int>(g_tracked->size()) : 0; }

// ---- tests and names ------------------------------------------------------------

bool IsFolder(const QString& path) {
    if (path.isEmpty()) return false;
    struct stat st {};
    if (::stat(native(path).constData(), &st) != 0) return false;
    return S_ISDIR(st.st_mode);
}

bool FileExists(const QString& input) {
    if (input.isEmpty()) return false;
    QString path = input;
    if (IsFolder(path)) path = AddBackslash(path) + "*.*";
    if (!path.contains('.')) return false;
    QString name = NameAfterSlash(path);
    QStringList pieces = name.split('.');
    if (pieces.size() < 2) return false;
    std::vector<Found> found;
    if (!search(path, found)) return false;
    // For "*.txt" or "name.*" one match is enough. With other wildcards, as in "a*.txt", a found
    // name must equal the pattern text itself.
    if (pieces[0] == "*" || pieces[1] == "*") return true;
    for (const Found& f : found)
        if (TrimAtNull(f.name).compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

// An empty folder passes because the search also lists "." and ".."; a path that names a file
// fails, as the search finds no folder there.
bool FolderExists(const QString& path) {
    if (path.isEmpty()) return false;
    std::vector<Found> found;
    return search(AddBackslash(path) + "*", found);
}

QString TrimAtNull(const QString& text) {
    int i = text.indexOf(QChar(0));
    return i < 0 ? text : text.left(i);
}

QString NameAfterSlash(const QString& path) {
    int i = path.lastIndexOf('/');
    return i < 0 ? path : path.mid(i + 1);
}

QString AddBackslash(const QString& path) {
    if (path.isEmpty() || endsWithSlash(path)) return path;
    return path + '/';
}

QString StripNulls(const QString& text) {
    QString s = text;
    s.remove(QChar(0));
    return trimmed(s);
}

// The closing slash stays, so folder and name can be joined directly: "a\b.txt" gives "a/", and a
// bare name gives the empty text.
QString GetFolderPath(const QString& input) {
    QString path = input;
    path.replace('\\', '/');
    int i = path.lastIndexOf('/');
    return i < 0 ? QString() : path.left(i + 1);
}

QString GetExtension(const QString& path) {
    int i = path.lastIndexOf('.');
    return i < 0 ? QString() : path.mid(i + 1);
}

// Only the last extension goes: "a.tar.gz" gives "a.tar", and ".ini" gives the empty text.
QString GetBaseName(const QString& path) {
    QString name = NameAfterSlash(path);
    int i = name.lastIndexOf('.');
    return i < 0 ? name : name.left(i);
}

QString GetFileName(const QString& path) { return NameAfterSlash(path); }

// The head keeps its separator: "a/b/c" gives "a/" and leaves "b/c". Without a separator the whole
// text is handed out and `text` ends empty, which ends the loop in createFolderTree.
QString PopToken(QString& text, QChar separator) {
    int i = text.indexOf(separator);
    QString head;
    if (i < 0) {
        head = text;
        text.clear();
    } else {
        head = text.left(i + 1);
        text = text.mid(i + 1);
    }
    return head;
}

// Changes the caller's path and returns it as well. The first bracketed part is cut out, so "
// [x]rec " becomes "rec/"; brackets in the wrong order are left alone.
QString NormalizeFolderPath(QString& path, int kind) {
    int open = path.indexOf('[');
    int close = path.indexOf(']');
    if (open >= 0 && close >= 0) {
        if (close >= open) path.remove(open, close - open + 1);
    }
    path = trimmed(path);
    (void)kind;  // both separator kinds are "/" here
    if (!path.endsWith('/')) path += '/';
    return path;
}

// ---- folders and files ----------------------------------------------------------

bool RemoveFolder(const QString& path) {
    // rmdir takes empty folders only, so the content has to be deleted first, as DeleteFolderTree
    // does.
    if (path.isEmpty()) return false;
    return ::rmdir(native(path).constData()) == 0;
}

bool KillFile(const QString& path) {
    QString p = trimmed(path);
    if (p.isEmpty()) return false;
    // A link is deleted as the link, also when it names a folder; a folder
    // itself is no file.
    struct stat st {};
    if (::lstat(native(p).constData(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    return ::unlink(native(p).constData()) == 0;
}

bool CopyFileTo(const QString& source, const QString& target, bool overwrite) {
    if (!QFileInfo(source).isFile()) return false;
    if (QFileInfo::exists(target)) {
        if (!overwrite || IsFolder(target)) return false;
        // QFile::copy refuses an existing target, so the old file has to go first; if the copy
        // then fails, the target is gone.
        if (!QFile::remove(target)) return false;
    }
    return QFile::copy(source, target);
}

// Returns the number of files found, without folders, or -1 when the start is no folder. Folder
// entries end in "/" and file entries do not, which is how DeleteFolderTree tells them apart.
int ListFilesRecursive(const QString& folderIn, QStringList& list, bool includeFolders) {
    QString folder = AddBackslash(folderIn);
    if (!IsFolder(folder)) return -1;
    QDir d(folder);
    QStringList entries = d.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    int count = 0;
    QStringList subFolders;
    for (const QString& raw : entries) {
        QString name = TrimAtNull(raw);
        QString full = folder + name;
        QFileInfo fi(full);
        // A link to a folder is listed as a file and not entered. This avoids endless loops, and
        // DeleteFolderTree removes the link without touching what it names.
        if (fi.isDir() && !fi.isSymLink()) {
            subFolders << name;
            if (includeFolders) list << full + '/';
        } else {
            list << full;
            ++count;
        }
    }
    for (const QString& sub : subFolders) {
        int n = ListFilesRecursive(folder + sub + '/', list, includeFolders);
        // A subfolder that vanished meanwhile gives -1, which must not lower the sum.
        if (n > 0) count += n;
    }
    return count;
}

bool DeleteFolderTree(const QString& folder) {
    QStringList list;
    ListFilesRecursive(folder, list, true);
    for (const QString& e : list)
        if (!e.endsWith('/')) KillFile(e);
    // Parents are listed before their children, so going backwards removes "a/b/" before "a/".
    // Anything that could not be deleted keeps its folders, and the last RemoveFolder then gives
    // false.
    for (int i = list.size() - 1; i >= 0; --i)
        if (list[i].endsWith('/')) RemoveFolder(list[i]);
    return RemoveFolder(folder);
}

namespace {
// Makes each level in turn: "/a/b" tries "/a/" and then "/a/b/" and returns 2. The result counts
// levels, not folders made, so it does not tell success; folders already there keep their mode.
int createFolderTree(const QString& input, mode_t mode) {
    QString rest = AddBackslash(input);
    if (rest.isEmpty()) return 0;
    QString head;
    if (rest.startsWith('/')) {
        head = "/";  // the root stands where a drive head would
        rest = rest.mid(1);
    }
    QStringList levels;
    while (!rest.isEmpty()) levels << PopToken(rest, '/');
    if (!levels.isEmpty()) levels[0] = head + levels[0];
    QString prefix;
    for (const QString& level : levels) {
        prefix += level;
        ::mkdir(native(prefix).constData(), mode);  // exists or cannot be made: passed over
    }
    return static_cast<int>(levels.size());
}
}  // namespace

int CreateFolderTree(const QString& path) { return createFolderTree(path, 0755); }

int CreatePrivateFolderTree(const QString& path) { return createFolderTree(path, 0700); }

// Mode 1 lists folders, any other value files, both as full paths. Names that begin with a dot are
// left out, as no hidden filter is given.
QStringList ListFolder(const QString& folderIn, int mode) {
    QString folder = folderIn;
    NormalizeFolderPath(folder, 1);
    QDir d(folder);
    QStringList out;
    const QDir::Filters kind = mode == 1 ? QDir::Dirs : QDir::Files;
    for (const QString& name : d.entryList(kind | QDir::NoDotAndDotDot, QDir::Name))
        out << folder + name;
    return out;
}

// ---- contents -------------------------------------------------------------------

void ReadAllBytes(const QString& path, QByteArray& bytes) {
    // `bytes` is assigned only after a complete read; on any failure it keeps what the caller had
    // in it.
    int number = FreeFile();
    if (number == 0) return;
    try {
        // Binary mode creates a missing file, which then reads as no bytes.
        OpenNumber(number, path, Mode::Binary);
    } catch (const FileError&) {
        return;
    }
    int fd = numbers()[number].fd;
    qint64 len = fileLength(fd);
    if (len >= 0) {
        QByteArray data(static_cast<qsizetype>(len), '\0');
        qsizetype got = 0;
        while (got < len) {
            // One read may give less than was asked for, so the loop goes on from `got`; an error
            // or an early end leaves got below len.
            ssize_t n = ::pread(fd, data.data() + got, static_cast<size_t>(len - got), got);
            if (n <= 0) break;
            got += n;
        }
        if (got == len) bytes = data;
    }
    CloseNumber(number);
}

QString ReadTextFile(const QString& path) {
    QByteArray bytes;
    ReadAllBytes(path, bytes);
    return plat::FromCp936(bytes);
}

bool ReplaceFile(const QString& path, const QByteArray& bytes) {
    if (path.isEmpty()) return false;
    // The file a link names is the one replaced; the link stays.
    QString target = QFileInfo(path).isSymLink() ? QFileInfo(path).canonicalFilePath() : path;
    // A link whose target is gone has no canonical path; the rename then replaces the link itself.
    if (target.isEmpty()) target = path;
    mode_t mode = kFileMode;
    struct stat st {};
    const QByteArray name = native(target);
    if (::stat(name.constData(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return false;
        mode = st.st_mode & 07777;
    }
    // Beside the file, so that the rename stays on one file system.
    QByteArray temp = native(GetFolderPath(target) + "." + NameAfterSlash(target) + ".XXXXXX");
    int fd = ::mkstemp(temp.data());  // 0600
    if (fd < 0) return false;
    // The data must be on disk before the rename, or a power cut could leave the new name on an
    // incomplete file. fchmod is needed for other modes, as mkstemp creates the file with 0600.
    bool ok = (mode == 0600 || ::fchmod(fd, mode) == 0) && writeAll(fd, bytes) && ::fsync(fd) == 0;
    // close stands first so that it runs even when an earlier step failed.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.constData(), name.constData()) == 0) {
        int dir = ::open(native(GetFolderPath(target).isEmpty() ? QStringLiteral(".") : GetFolderPath(target)).constData(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);  // the new name survives a power cut too
            ::close(dir);
        }
        return true;
    }
    ::unlink(temp.constData());
    return false;
}

QStringList RemoveRewriteTemporaries(const QString& folder) {
    // ".config.ini.a1B2c3" matches. A rewrite still under way has a file of the same shape, so
    // call this while no ReplaceFile is running in the folder.
    static const QRegularExpression temporary(QStringLiteral("^\\..+\\.[A-Za-z0-9]{6}$"));
    QStringList removed;
    const QDir dir(folder);
    for (const QFileInfo& f : dir.entryInfoList({QStringLiteral(".*")}, QDir::Files | QDir::Hidden | QDir::System)) {
        if (f.isSymLink() || !temporary.match(f.fileName()).hasMatch()) continue;
        if (::unlink(native(f.absoluteFilePath()).constData()) == 0) removed << f.fileName();
    }
    return removed;
}

bool WriteTextFile(const QString& path, const QString& text) { return ReplaceFile(path, lineBytes(text)); }

// With a number given, the bytes go to its current position and `path` is unused. Otherwise they
// overwrite the file from its start without shortening it: 4 bytes into a 10-byte file leave the
// last 6. Errors are not reported.
void WriteBytes(const QString& path, const QByteArray& bytes, int number) {
    try {
        if (number >= 0) {
            WriteNumber(number, bytes);
            return;
        }
        int n = OpenFile(path, 1);
        int fd = numbers()[n].fd;
        ::lseek(fd, 0, SEEK_SET);
        writeAll(fd, bytes);
        CloseFile(n);
    } catch (const FileError&) {
    }
}

// Returns 0 for a full chunk, 1 when fewer than `count` bytes remain and -1 on error. With 250
// bytes, offset 200 and count 100, count becomes 50 and the result is 1; with wholeChunksOnly,
// count and buffer stay as they were.
int ReadChunk(const QString& path, int offset, int& count, QByteArray& buffer, int number, bool wholeChunksOnly) {
    int opened = 0;
    try {
        if (number < 0) {
            opened = OpenFile(path, 1);
            number = opened;
        }
        auto it = numbers().find(number);
        if (it == numbers().end()) throw FileError(52, "Bad file name or number");
        int fd = it->second.fd;
        qint64 len = fileLength(fd);
        if (len < 0 || offset < 0 || count < 0) throw FileError(75, "Path/File access error");
        int result;
        auto readAt = [&](int n) {
            QByteArray data(n, '\0');
            qsizetype got = 0;
            while (got < n) {
                ssize_t r = ::pread(fd, data.data() + got, static_cast<size_t>(n - got), offset + got);
                if (r < 0) throw FileError(75, "Path/File access error");
                if (r == 0) break;
                got += r;
            }
            if (got != n) throw FileError(62, "Input past end of file");
            buffer = data;
        };
        // The sum is formed in 64 bits, as offset plus count can exceed an int.
        if (len >= static_cast<qint64>(offset) + count) {
            readAt(count);
            result = 0;
        } else {
            result = 1;
            if (!wholeChunksOnly) {
                count = static_cast<int>(len - offset);
                if (count > 0) {
                    readAt(count);
                } else {
                    // CloseFile sets its argument to 0, hence the copy. If this call opened the
                    // number, the later CloseFile(opened) finds no entry and does nothing.
                    int n = number;
                    CloseFile(n);  // the end: the number is closed even when the caller gave it
                }
            }
        }
        if (opened) CloseFile(opened);
        return result;
    } catch (const FileError&) {
        if (opened) CloseNumber(opened);  // stays in the table: the next open warns
        return -1;
    }
}

// A given number is used as it is and stays open. Otherwise the file is opened and closed for this
// one line, outside the tracked list, so no trace line is written.
bool AppendLine(const QString& path, const QString& text, int number) {
    if (number >= 0) return WriteNumber(number, lineBytes(text));
    int n = FreeFile();
    if (n == 0) return false;
    try {
        OpenNumber(n, path, Mode::Append);
    } catch (const FileError&) {
        return false;
    }
    bool ok = WriteNumber(n, lineBytes(text));
    CloseNumber(n);
    return ok;
}

}  // namespace MFile
