/*
 * Reads the fixed version block of a file and offers its numbers, flags and kinds, plus a
 * comparison with a version given as text. Init checks that the file exists, stores its name and
 * has ExtractVersionInfo fill the fields; the getters then return those stored values without
 * going back to the file. Reads are guarded in two ways: CheckReadable looks at the name and
 * noVersionInfo_, while compare looks at dataRead_. Unexpected failures inside Guarded come out as
 * one general component error.
 */
#include "service/foundation/file_version.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <cerrno>
#include <cmath>
#include <dirent.h>
#include <fnmatch.h>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

#include "platform/core/process.h"
#include "platform/version/version.h"

namespace {

const char* const kTextNotInitialized = "Object not properly initialized. Set the FileName property first";
const char* const kTextEmptyBase = "Empty base version in comparison.";
const char* const kTextFileNotFound = "File not found";
const char* const kTextNoVersionInfo = "Version information not found";
const char* const kTextDataNotSet = "Data was not set, use ExtractVersionInfo method to set it.";
const char* const kTextInvalidCompareType = "Invalid compare type";
const char* const kTextComponentFailure = "CFileVersion component failure";

// Runs a member's body; any failure other than the class's own errors
// becomes the component failure.
template <typename F>
auto Guarded(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const rt::VbError&) {
        throw;
    } catch (...) {
        throw rt::VbError(CFileVersion::ErrComponentFailure, QString::fromLatin1(kTextComponentFailure),
                          plat::ProgramName() + QStringLiteral(".CFileVersion"));
    }
}

// The whole number a piece of a version text stands for: a decimal number,
// rounded to the nearest whole number with halves to the even one; 0 for a
// piece that is not a number.
std::int64_t PieceToNumber(const QString& piece) {
    // Fractions and exponents count as numbers, so "1e3" gives 1000, while "12abc" and an empty
    // piece fail the match and give 0 instead of an error.
    static const QRegularExpression number(QStringLiteral("^[+-]?(\\d+(\\.\\d*)?|\\.\\d+)([eE][+-]?\\d+)?$"));
    const QString t = piece.trimmed();
    if (!number.match(t).hasMatch()) return 0;
    bool ok = false;
    double v = t.toDouble(&ok);
    if (!ok || !std::isfinite(v)) throw std::overflow_error("version piece out of range");
    // 2.5 becomes 2 and 3.5 becomes 4. The result must then fit 32 bits, so "2147483648" throws;
    // compare runs this inside Guarded, which turns the exception into the component failure.
    double r = std::nearbyint(v);  // the default rounding mode: halves to even
    if (r > std::numeric_limits<std::int32_t>::max() || r < std::numeric_limits<std::int32_t>::min())
        throw std::overflow_error("version piece out of range");
    return static_cast<std::int64_t>(r);
}

bool HasWildcards(const QString& s) { return s.contains('*') || s.contains('?'); }

}  // namespace

CFileVersion::CFileVersion() { ResetFields(); }

void CFileVersion::Raise(std::int32_t number, const QString& text) {
    throw Error(number, text, plat::ProgramName() + QStringLiteral(".CFileVersion"));
}

void CFileVersion::ResetFields() {
    // -1 means "not determined" and stays visible where a kind does not apply, such as the font
    // kind of a file that is no font. The version parts and dataRead_ are not touched here.
    fileFlags_ = -1;
    targetOs_ = -1;
    fileKind_ = -1;
    driverKind_ = -1;
    fontKind_ = -1;
}

bool CFileVersion::FileFound(const QString& path) {
    if (path.isEmpty()) return false;
    const QByteArray native = QFile::encodeName(path);
    const int slash = path.lastIndexOf('/');
    const QString name = path.mid(slash + 1);
    if (!HasWildcards(name)) {
        // lstat looks at the link itself, so a symbolic link whose target is gone still counts as
        // found.
        struct stat st {};
        return ::lstat(native.constData(), &st) == 0;
    }
    // A search pattern: found when any entry of the folder matches it.
    const QString folder = slash < 0 ? QStringLiteral(".") : (slash == 0 ? QStringLiteral("/") : path.left(slash));
    // Without a slash the current folder is searched; a pattern directly below the root needs "/"
    // itself, because cutting at position 0 would leave an empty folder name. Wildcards are
    // honoured in the last path part only.
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (dir == nullptr) return false;
    const QByteArray pattern = QFile::encodeName(name);
    bool found = false;
    while (dirent* e = ::readdir(dir)) {
        if (::fnmatch(pattern.constData(), e->d_name, 0) == 0) {
            found = true;
            break;
        }
    }
    if (::closedir(dir) != 0 && found) Raise(ErrComponentFailure, QString::fromLatin1(kTextComponentFailure));
    return found;
}

bool CFileVersion::ExtractVersionInfo() {
    // Clears the kinds before anything can fail, so that a file without version data does not show
    // those of the one read before.
    ResetFields();
    const std::string path = QFile::encodeName(fileName_).toStdString();
    const std::uint32_t size = plat::GetFileVersionInfoSize(path);
    if (size == 0) {
        dataRead_ = false;
        return false;
    }
    std::vector<std::uint8_t> buf(size);
    plat::VsFixedFileInfo f;
    if (!plat::GetFileVersionInfo(path, size, buf.data()) || !plat::VerQueryRoot(buf.data(), size, &f)) {
        dataRead_ = false;
        return false;
    }
    // Each 32-bit half packs two parts, the higher one in the upper 16 bits: 0x00060002 gives "6"
    // and "2".
    auto setParts = [](QString (&parts)[4], std::uint32_t ms, std::uint32_t ls) {
        parts[0] = QString::number(ms >> 16);
        parts[1] = QString::number(ms & 0xFFFFu);
        parts[2] = QString::number(ls >> 16);
        parts[3] = QString::number(ls & 0xFFFFu);
    };
    setParts(fileParts_, f.fileVersionMS, f.fileVersionLS);
    setParts(productParts_, f.productVersionMS, f.productVersionLS);

    fileFlags_ = static_cast<std::int32_t>(f.fileFlags & 0x3Fu);

    switch (f.fileOS) {
    case 0x00010001u: targetOs_ = 0; break;
    case 0x00010004u: targetOs_ = 1; break;
    case 0x00020002u: targetOs_ = 2; break;
    case 0x00030003u: targetOs_ = 3; break;
    case 0x00040004u: targetOs_ = 4; break;
    default: targetOs_ = 100; break;
    }
    switch (f.fileType) {
    case 1: fileKind_ = 0; break;
    case 2: fileKind_ = 1; break;
    case 3:
        fileKind_ = 2;
        // Subtype 0 gives 100 and 1 to 10 give 0 to 9; a higher one leaves the -1 from
        // ResetFields, unlike fonts, where anything outside 1 to 3 gives 100.
        if (f.fileSubtype == 0) driverKind_ = 100;
        else if (f.fileSubtype <= 10) driverKind_ = static_cast<std::int32_t>(f.fileSubtype) - 1;
        break;
    case 4:
        fileKind_ = 3;
        if (f.fileSubtype >= 1 && f.fileSubtype <= 3) fontKind_ = static_cast<std::int32_t>(f.fileSubtype) - 1;
        else fontKind_ = 100;
        break;
    case 5: fileKind_ = 4; break;
    case 7: fileKind_ = 5; break;
    default: fileKind_ = 100; break;
    }
    dataRead_ = true;
    return true;
}

bool CFileVersion::Init(const QString& fileName) {
    return Guarded([&] {
        // The check comes first so that a missing file raises while the name and data of an
        // earlier file stay in place.
        if (!FileFound(fileName)) Raise(ErrFileNotFound, QString::fromLatin1(kTextFileNotFound));
        fileName_ = fileName;
        bool ok = ExtractVersionInfo();
        noVersionInfo_ = !ok;
        return ok;
    });
}

// The result is dropped, so a file without version data is accepted here and raises only when a
// member is read.
void CFileVersion::FileName(const QString& fileName) { Init(fileName); }

void CFileVersion::CheckReadable() const {
    if (fileName_.isEmpty()) Raise(ErrNotInitialized, QString::fromLatin1(kTextNotInitialized));
    if (noVersionInfo_) Raise(ErrNoVersionInfo, QString::fromLatin1(kTextNoVersionInfo));
}

std::int32_t CFileVersion::DriverKind() const {
    CheckReadable();
    return driverKind_;
}
std::int32_t CFileVersion::FileFlags() const {
    CheckReadable();
    return fileFlags_;
}
std::int32_t CFileVersion::FileKind() const {
    CheckReadable();
    return fileKind_;
}
std::int32_t CFileVersion::FontKind() const {
    CheckReadable();
    return fontKind_;
}
std::int32_t CFileVersion::TargetOs() const {
    CheckReadable();
    return targetOs_;
}

// Joining stops at the first empty part, so "1", "2", "" and "4" give "1.2".
QString CFileVersion::JoinParts(const QString (&parts)[4]) {
    QString p[4];
    for (int i = 0; i < 4; ++i) p[i] = parts[i].trimmed();
    if (p[0].isEmpty()) return {};
    QString s = p[0];
    if (!p[1].isEmpty()) s += '.' + p[1];
    if (!p[1].isEmpty() && !p[2].isEmpty()) s += '.' + p[2];
    if (!p[1].isEmpty() && !p[2].isEmpty() && !p[3].isEmpty()) s += '.' + p[3];
    return s;
}

QString CFileVersion::FileVersion() const {
    CheckReadable();
    return Guarded([&] { return JoinParts(fileParts_); });
}

QString CFileVersion::ProductVersion() const {
    CheckReadable();
    return Guarded([&] { return JoinParts(productParts_); });
}

// Returns 1 when the file's version is lower than the base, 0 when it is higher and 2 when they
// are equal. Levels are compared as numbers from left to right and the first difference decides:
// file 1.10 against base "1.9" gives 0. Levels missing from the base count as 0, so "1.2" equals
// 1.2.0.0.
std::int32_t CFileVersion::compare(const QString& baseVersionAsText, std::int32_t compareType) const {
    std::int64_t base[4] = {0, 0, 0, 0};
    if (!dataRead_) Raise(ErrNoVersionInfo, QString::fromLatin1(kTextDataNotSet));
    if (baseVersionAsText.isEmpty()) Raise(ErrNotInitialized, QString::fromLatin1(kTextEmptyBase));
    if (compareType != 0 && compareType != 1) Raise(ErrInvalidCompareType, QString::fromLatin1(kTextInvalidCompareType));
    return Guarded([&]() -> std::int32_t {
        // The first three pieces before a "." are parts 1 to 3; whatever
        // follows the third "." is part 4.
        QString rest = baseVersionAsText;
        for (int level = 0; level < 4; ++level) {
            // The fourth piece keeps its dots: "1.2.3.5.5" leaves "5.5", which rounds to 6, and
            // "1.2.3.4.5.6" leaves "4.5.6", which is no number and gives 0.
            const int dot = level < 3 ? static_cast<int>(rest.indexOf('.')) : -1;
            if (dot < 0) {
                base[level] = PieceToNumber(rest);
                break;
            }
            base[level] = PieceToNumber(rest.left(dot));
            rest = rest.mid(dot + 1);
        }
        if (compareType == 0) {
            for (int level = 0; level < 4; ++level) {
                const std::int64_t mine = fileParts_[level].trimmed().toLongLong();
                if (mine < base[level]) return 1;
                if (mine != base[level]) return 0;
            }
            return 2;
        }
        // The product version: levels 1 and 2, then its third part written
        // directly before its fourth as one number.
        const std::int64_t mine[3] = {productParts_[0].trimmed().toLongLong(), productParts_[1].trimmed().toLongLong(),
                                      (productParts_[2].trimmed() + productParts_[3].trimmed()).toLongLong()};
        for (int level = 0; level < 3; ++level) {
            if (mine[level] < base[level]) return 1;
            if (mine[level] != base[level]) return 0;
        }
        return 2;
    });
}
