/*
 * Lists and extracts ZIP archives by calling an unzip library loaded at run time. Directory and
 * Unzip each copy the object's options and pass them to RunUnzip, which converts them to the
 * library's records and makes the call. During that call the library reports back through plain
 * functions, which find the cUnzip object through a global pointer and raise its events or add
 * entries to its list. That pointer and the refusal flag are shared by all objects, so runs must
 * not overlap. To extract a choice of entries, list the archive first, then change the selection.
 */
#include "service/foundation/unzip.h"

#include <dlfcn.h>

#include <QFileInfo>
#include <cstring>

#include "platform/core/codec.h"
#include "platform/core/process.h"
#include "platform/unzip/unzip_api.h"
#include "service/foundation/errors.h"

namespace mUnzip {

namespace {

constexpr int kListPlaces = 1024;

cUnzip* g_run = nullptr;  // the object of the run in progress
bool g_cancel = false;    // set when the user declines to give a password
QString g_libraryOverride;
QStringList g_lastInclude;

// The entry points belong to the loaded handle and are looked up one by one, each at its first
// use.
struct Library {
    void* handle = nullptr;
    QString path;
    decltype(&Wiz_SingleEntryUnzip) unzip = nullptr;
    decltype(&UzpVersion2) version = nullptr;
};

Library& library() {
    static Library lib;
    return lib;
}

// Binds an entry point of the library by name, loading it at the first call.
template <class F>
F bind(F Library::*slot, const char* name) {
    Library& lib = library();
    QString path = LibraryPath();
    // A changed path unloads the old library and clears the whole record, because the cached entry
    // points would lead into unloaded code.
    if (lib.handle && lib.path != path) {
        dlclose(lib.handle);
        lib = Library{};
    }
    if (!lib.handle) {
        lib.handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
        // Any failure to load gives this error, also for a file that exists but cannot be loaded.
        if (!lib.handle) throw rt::VbError(53, "File not found: " + QFileInfo(path).fileName());
        lib.path = path;
    }
    if (!(lib.*slot)) {
        lib.*slot = reinterpret_cast<F>(dlsym(lib.handle, name));
        if (!(lib.*slot))
            throw rt::VbError(453, QStringLiteral("Can't find DLL entry point %1 in %2")
                                       .arg(QString::fromLatin1(name), QFileInfo(path).fileName()));
    }
    return lib.*slot;
}

QString cutAtNul(const QString& s) {
    qsizetype nul = s.indexOf(QChar(0));
    return nul > 0 ? s.left(nul) : s;
}

QString slashes(QString s) { return s.replace('/', '\\'); }

// ---- the callbacks ------------------------------------------------------------------------

int onPrint(const char* text, std::uint32_t count) {
    // Exceptions are swallowed in the callbacks because they must not unwind through the library
    // that called them. Texts of 2 to 1,023 bytes are reported and others dropped.
    try {
        if (g_run && count > 1 && count < 1024)
            g_run->RaiseProgress(1, slashes(plat::FromAnsi(QByteArray(text, static_cast<qsizetype>(count)))));
    } catch (...) {
    }
    return 0;
}

int onReplace(char* fileName) {
    // This answer stands when no handler changes it.
    std::int32_t reply = 100;
    try {
        QString name = slashes(cutAtNul(plat::FromAnsi(QByteArray(fileName))));
        if (g_run) g_run->RaiseOverwritePrompt(name, reply);
    } catch (...) {
    }
    return reply;
}

int onPassword(char* buffer, int size, const char*, const char*) {
    // One refusal holds for the rest of the run, so the user is not asked again for further
    // encrypted entries; RunUnzip clears the flag.
    if (g_cancel) return 1;
    try {
        QString password;
        bool cancel = false;
        if (g_run) g_run->RaisePasswordRequest(password, cancel);
        password = password.trimmed();
        // A password of blanks only, or the lack of a handler, counts as a refusal.
        if (password.isEmpty() || cancel) {
            g_cancel = true;
            return 1;
        }
        QByteArray bytes = plat::ToAnsi(password);
        // One byte is kept for the NUL: a buffer of 81 bytes takes at most 80 and cuts a longer
        // password, while a size of 0 gives -1 and is refused below.
        qsizetype n = std::min<qsizetype>({bytes.size(), 254, static_cast<qsizetype>(size) - 1});
        if (n < 0) return 1;
        std::memcpy(buffer, bytes.constData(), static_cast<size_t>(n));
        buffer[n] = '\0';
        return 0;
    } catch (...) {
        g_cancel = true;
        return 1;
    }
}

// The entry keeps the second size the library reports (its packed size).
void onList(std::uint32_t, std::uint32_t packedSize, std::uint32_t ratio, std::uint32_t month, std::uint32_t day,
            std::uint32_t year, std::uint32_t hour, std::uint32_t minute, char, const char* entryName,
            const char* method, std::uint32_t crc, char crypt) {
    try {
        if (!g_run) return;
        QString name = plat::FromAnsi(QByteArray(entryName));
        QString folder;
        // The folder stays empty for an entry at the top level. A folder's own entry such as docs/
        // leaves an empty name, which DirectoryListAddFile skips.
        SplitZipPath(name, folder);
        rt::Date date = rt::Date::FromParts(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
                                            static_cast<int>(hour), static_cast<int>(minute));
        QString m = cutAtNul(QString::fromLatin1(method));
        // Checksums from 2^31 up turn negative in the signed field: 0xFFFFFFFF is kept as -1.
        g_run->DirectoryListAddFile(name, folder, date, static_cast<std::int32_t>(packedSize),
                                    static_cast<std::int32_t>(crc),
                                    (static_cast<unsigned char>(crypt) & 0x40) != 0, static_cast<std::int32_t>(ratio), m);
    } catch (...) {
    }
}

int onService(const char* entryName, std::uint32_t) {
    bool cancel = false;
    try {
        QString name = slashes(plat::FromAnsi(QByteArray(entryName)));
        if (g_run) g_run->RaiseCancel(name, cancel);
    } catch (...) {
    }
    return cancel ? 1 : 0;
}

// A list of 1,024 places: the names, then the empty end.
std::vector<QByteArray> buildList(std::int32_t count, const QStringList& names) {
    std::vector<QByteArray> list(kListPlaces);
    for (std::int32_t i = 0; i < count; ++i) {
        // Raised for the 1,024th name, which would take the place of the empty end, and for a
        // count larger than the list of names.
        if (i + 1 >= kListPlaces || i >= names.size()) rt::Raise(rt::ErrSubscript);
        list[static_cast<size_t>(i)] = plat::ToAnsi(names[i]);
    }
    return list;
}

}  // namespace

void CallUzpVersion2(UzVersion* v) { bind(&Library::version, "UzpVersion2")(v); }

QString LibraryPath() {
    return g_libraryOverride.isEmpty() ? plat::ProgramFolder() + "/libvbuzip10.so" : g_libraryOverride;
}

void SetLibraryPathForTests(const QString& path) { g_libraryOverride = path; }

QStringList LastIncludeList() { return g_lastInclude; }

// The text docs/img/a.png becomes a.png with the folder docs\img. Without a separator the folder
// is not touched, so the caller passes it in empty.
void SplitZipPath(QString& text, QString& folder) {
    qsizetype nul = text.indexOf(QChar(0));
    if (nul >= 0) text.truncate(nul);
    text.replace('/', '\\');
    qsizetype last = text.lastIndexOf('\\');
    if (last >= 0) {
        folder = text.left(last);
        text = text.mid(last + 1);
    }
}

std::int32_t SlashToBackslash(QString& text) {
    qsizetype last = text.lastIndexOf('/');
    text.replace('/', '\\');
    // lastIndexOf counts from 0 and gives -1 for none: for a/b it is 1, and the result is 3.
    return static_cast<std::int32_t>(last + 2);
}

std::int32_t RunUnzip(cUnzip* object, const Options& options, std::int32_t includeCount,
                      const QStringList& includeNames, std::int32_t excludeCount, const QStringList& excludeNames) {
    try {
        // Set before the library runs, because the callbacks reach the object only through this
        // pointer.
        g_run = object;
        UzCallbacks callbacks{};
        callbacks.Print = PassAddress(&onPrint);
        callbacks.Sound = nullptr;
        callbacks.Replace = PassAddress(&onReplace);
        callbacks.Password = PassAddress(&onPassword);
        callbacks.List = PassAddress(&onList);
        callbacks.Service = PassAddress(&onService);
        // These byte arrays own the text behind the raw pointers passed below, so they must stay
        // alive and unchanged until the library returns.
        std::vector<QByteArray> include = buildList(includeCount, includeNames);
        std::vector<QByteArray> exclude = buildList(excludeCount, excludeNames);
        g_lastInclude = includeNames.mid(0, includeCount);
        std::vector<char*> includePtrs, excludePtrs;
        for (QByteArray& b : include) includePtrs.push_back(b.data());
        for (QByteArray& b : exclude) excludePtrs.push_back(b.data());
        QByteArray zip = plat::ToAnsi(options.ZipFile);
        QByteArray folder = plat::ToAnsi(options.ExtractFolder);
        UzOptions o{};
        o.ExtractOnlyNewer = options.ExtractOnlyNewer;
        o.SpaceToUnderscore = options.SpaceToUnderScore;
        o.PromptToOverwrite = options.PromptToOverwrite;
        o.Quiet = options.MessageLevel;
        o.TestOnly = options.TestZip;
        o.ListOnly = options.ListOnly;
        o.UseFolderNames = options.UseFolderNames;
        o.OverwriteAll = options.OverwriteExisting;
        o.ConvertLfToCrLf = options.ConvertCRToCRLF;
        o.CaseSensitive = options.CaseSensitiveFileNames;
        o.ZipFile = zip.constData();
        o.ExtractFolder = folder.constData();
        auto unzip = bind(&Library::unzip, "Wiz_SingleEntryUnzip");
        g_cancel = false;
        return unzip(includeCount, includePtrs.data(), excludeCount, excludePtrs.data(), &o, &callbacks);
    } catch (const rt::VbError& e) {
        g_run = nullptr;
        throw rt::VbError(e.Number(), e.Description(), plat::ProgramName() + QStringLiteral(".VBUnzip"));
    }
}

}  // namespace mUnzip

namespace mUnzip {
void CallUzpVersion2(UzVersion* v);
}

// ---- cUnzip -------------------------------------------------------------------------------

const cUnzip::Entry& cUnzip::at(std::int32_t n) const {
    if (n < 1 || n > FileCount()) rt::Raise(rt::ErrSubscript);
    return entries_[static_cast<size_t>(n - 1)];
}

cUnzip::Entry& cUnzip::atMut(std::int32_t n) {
    if (n < 1 || n > FileCount()) rt::Raise(rt::ErrSubscript);
    return entries_[static_cast<size_t>(n - 1)];
}

std::int32_t cUnzip::FilePackedSize(std::int32_t n) const {
    const Entry& e = at(n);
    // The product is formed in 64 bits: 50,000,000 times 60 is 3,000,000,000, too large for 32
    // bits, while the result 30,000,000 fits. The division drops any fraction.
    return static_cast<std::int32_t>(static_cast<std::int64_t>(e.size) * e.ratio / 100);
}

void cUnzip::DirectoryListAddFile(const QString& sFileName, const QString& sFolder, rt::Date dDate,
                                  std::int32_t lSize, std::int32_t lCrc, bool fEncrypted, std::int32_t lFactor,
                                  const QString& sMethod) {
    if (sFileName.isEmpty() || sFileName == QString(QChar(0))) return;
    Entry e;
    e.name = sFileName;
    e.folder = sFolder;
    e.date = dDate;
    e.size = lSize;
    e.crc = lCrc;
    e.encrypted = fEncrypted;
    e.ratio = lFactor;
    e.method = sMethod;
    // New entries start selected, so Unzip takes the whole archive unless the caller changes the
    // selection.
    e.selected = true;
    entries_.push_back(e);
}

void cUnzip::RaiseCancel(const QString& text, bool& cancel) {
    // Without a handler the arguments keep the values the callback gave them; calling an empty
    // std::function would throw. The other events follow the same rule.
    if (Cancel) Cancel(text, cancel);
}
void cUnzip::RaiseOverwritePrompt(const QString& fileName, std::int32_t& reply) {
    if (OverwritePrompt) OverwritePrompt(fileName, reply);
}
void cUnzip::RaisePasswordRequest(QString& password, bool& cancel) {
    if (PasswordRequest) PasswordRequest(password, cancel);
}
void cUnzip::RaiseProgress(std::int32_t value, const QString& text) {
    if (Progress) Progress(value, text);
}

QString cUnzip::ZipEntryPath(const QString& folder, const QString& name) {
    // Undoes SplitZipPath, since names inside ZIP archives use forward slashes: docs\img and a.png
    // become docs/img/a.png.
    if (folder.isEmpty() || folder == QString(QChar(0))) return name;
    QString out = folder + "/" + name;
    return out.replace('\\', '/');
}

void cUnzip::Directory() {
    // Works on a copy, so the list-only flag and the cleared folder do not stay in the object's
    // options. A second call without setting ZipFile again lists the entries twice.
    mUnzip::Options o = opt_;
    o.ZipFile = zipFile_;
    o.ExtractFolder.clear();
    o.ListOnly = 1;
    mUnzip::RunUnzip(this, o, 0, {}, 0, {});
}

bool cUnzip::Unzip() {
    if (zipFile_.isEmpty()) return false;
    QStringList include;
    bool all = true;
    for (const Entry& e : entries_) {
        if (e.selected) include << ZipEntryPath(e.folder, e.name);
        else all = false;
    }
    // An empty list stands for the whole archive, which frees a full selection from the limit of
    // 1,023 names: 2,000 selected entries pass no names, but with one deselected the 1,999 names
    // raise error 9. An archive that was not listed first takes this path too.
    if (all) include.clear();
    mUnzip::Options o = opt_;
    o.ZipFile = zipFile_;
    o.ListOnly = 0;
    std::int32_t r = mUnzip::RunUnzip(this, o, static_cast<std::int32_t>(include.size()), include, 0, {});
    return r != 0;
}

// The date argument is left as the caller passed it.
void cUnzip::GetVersion(std::int32_t& lMajor, std::int32_t& lMinor, std::int32_t& lRevision, rt::Date&,
                        QString& sExtraInfo) {
    UzVersion v;
    // Spaces first, then a NUL in the last byte of each text field, so that a field the library
    // leaves alone still ends within its bounds.
    std::memset(&v, ' ', sizeof v);
    v.structLength = 64;
    v.flag = 0;
    v.betaLevel[sizeof v.betaLevel - 1] = 0;
    v.date[sizeof v.date - 1] = 0;
    v.zlibVersion[sizeof v.zlibVersion - 1] = 0;
    mUnzip::CallUzpVersion2(&v);
    lMajor = v.windll[0];
    lMinor = v.windll[1];
    lRevision = v.windll[2];
    // The beta level up to its NUL (empty for a release).
    sExtraInfo = QString::fromLatin1(v.betaLevel, static_cast<qsizetype>(strnlen(v.betaLevel, sizeof v.betaLevel)));
}
