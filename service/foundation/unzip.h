// cUnzip lists and extracts the entries of a ZIP archive through the unzip
// library of the program folder (libvbuzip10.so, bound by name at its
// first call); mUnzip holds the one call of the library and the callbacks
// that turn its questions and reports into the events of the cUnzip object.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "service/foundation/value.h"

class cUnzip;

namespace mUnzip {

// The options record of one run.
struct Options {
    std::int32_t ExtractOnlyNewer = 0;
    std::int32_t SpaceToUnderScore = 0;
    std::int32_t PromptToOverwrite = 0;
    std::int32_t MessageLevel = 0;
    std::int32_t TestZip = 0;
    std::int32_t ListOnly = 0;
    std::int32_t UseFolderNames = 0;
    std::int32_t OverwriteExisting = 0;
    std::int32_t ConvertCRToCRLF = 0;
    std::int32_t CaseSensitiveFileNames = 0;
    QString ZipFile;
    QString ExtractFolder;
};

// An address turned into a value that a record field can hold.
template <class T>
T PassAddress(T address) {
    return address;
}

// The library's result, or -1 (after the failure was raised again with the
// source "<program>.VBUnzip"). At most 1,023 names fit each list.
std::int32_t RunUnzip(cUnzip* object, const Options& options, std::int32_t includeCount,
                      const QStringList& includeNames, std::int32_t excludeCount, const QStringList& excludeNames);
// Cuts at the first NUL, turns "/" into "\" and splits at the last "\".
void SplitZipPath(QString& text, QString& folder);
// Turns "/" into "\"; the 1-based position after the last one turned (1 when none).
std::int32_t SlashToBackslash(QString& text);

// The library's path (the program folder's libvbuzip10.so); tests point it elsewhere.
QString LibraryPath();
void SetLibraryPathForTests(const QString& path);

// The include list of the last run, as the library got it (for tests).
QStringList LastIncludeList();

}  // namespace mUnzip

class cUnzip {
public:
    struct Entry {
        QString name;
        QString folder;
        std::int32_t size = 0;
        std::int32_t ratio = 0;
        QString method;
        rt::Date date;
        std::int32_t crc = 0;
        bool encrypted = false;
        bool selected = true;
    };

    // ---- events (handlers may change their reference arguments)
    std::function<void(const QString& text, bool& cancel)> Cancel;
    std::function<void(const QString& fileName, std::int32_t& reply)> OverwritePrompt;
    std::function<void(QString& password, bool& cancel)> PasswordRequest;
    std::function<void(std::int32_t value, const QString& text)> Progress;

    // ---- options
    bool ExtractOnlyNewer() const { return opt_.ExtractOnlyNewer != 0; }
    void ExtractOnlyNewer(bool v) { opt_.ExtractOnlyNewer = v ? 1 : 0; }
    bool SpaceToUnderScore() const { return opt_.SpaceToUnderScore != 0; }
    void SpaceToUnderScore(bool v) { opt_.SpaceToUnderScore = v ? 1 : 0; }
    bool PromptToOverwrite() const { return opt_.PromptToOverwrite != 0; }
    void PromptToOverwrite(bool v) { opt_.PromptToOverwrite = v ? 1 : 0; }
    std::int32_t MessageLevel() const { return opt_.MessageLevel; }
    void MessageLevel(std::int32_t v) { opt_.MessageLevel = v; }
    bool TestZip() const { return opt_.TestZip != 0; }
    void TestZip(bool v) { opt_.TestZip = v ? 1 : 0; }
    bool UseFolderNames() const { return opt_.UseFolderNames != 0; }
    void UseFolderNames(bool v) { opt_.UseFolderNames = v ? 1 : 0; }
    bool OverwriteExisting() const { return opt_.OverwriteExisting != 0; }
    void OverwriteExisting(bool v) { opt_.OverwriteExisting = v ? 1 : 0; }
    bool ConvertCRToCRLF() const { return opt_.ConvertCRToCRLF != 0; }
    void ConvertCRToCRLF(bool v) { opt_.ConvertCRToCRLF = v ? 1 : 0; }
    bool CaseSensitiveFileNames() const { return opt_.CaseSensitiveFileNames != 0; }
    void CaseSensitiveFileNames(bool v) { opt_.CaseSensitiveFileNames = v ? 1 : 0; }

    // Appends a selected entry unless the name is empty or a single NUL.
    void DirectoryListAddFile(const QString& sFileName, const QString& sFolder, rt::Date dDate, std::int32_t lSize,
                              std::int32_t lCrc, bool fEncrypted, std::int32_t lFactor, const QString& sMethod);
    // The events, raised for the callbacks.
    void RaiseCancel(const QString& text, bool& cancel);
    void RaiseOverwritePrompt(const QString& fileName, std::int32_t& reply);
    void RaisePasswordRequest(QString& password, bool& cancel);
    void RaiseProgress(std::int32_t value, const QString& text);

    // ---- the entry list (numbers 1 to FileCount; others raise error 9)
    // An entry's size is the packed size the library lists for it;
    // FilePackedSize is that size times the ratio, divided by 100.
    std::int32_t FileCount() const { return static_cast<std::int32_t>(entries_.size()); }
    QString FileName(std::int32_t n) const { return at(n).name; }
    QString FileDirectory(std::int32_t n) const { return at(n).folder; }
    std::int32_t FileSize(std::int32_t n) const { return at(n).size; }
    std::int32_t FilePackedSize(std::int32_t n) const;
    std::int32_t FileCompressionRatio(std::int32_t n) const { return at(n).ratio; }
    rt::Date FileDate(std::int32_t n) const { return at(n).date; }
    std::int32_t FileCRC(std::int32_t n) const { return at(n).crc; }
    QString FileCompressionMethod(std::int32_t n) const { return at(n).method; }
    bool FileEncrypted(std::int32_t n) const { return at(n).encrypted; }
    bool FileSelected(std::int32_t n) const { return at(n).selected; }
    void FileSelected(std::int32_t n, bool v) { atMut(n).selected = v; }

    // Lists the archive; the entries are appended to the list there is.
    void Directory();
    // Extracts the selected entries (all when every one is selected);
    // True when the library reported a warning or an error.
    bool Unzip();

    QString UnzipFolder() const { return opt_.ExtractFolder; }
    void UnzipFolder(const QString& v) { opt_.ExtractFolder = v; }
    QString ZipFile() const { return zipFile_; }
    // Sets the archive and empties the entry list.
    void ZipFile(const QString& v) {
        zipFile_ = v;
        entries_.clear();
    }

    void GetVersion(std::int32_t& lMajor, std::int32_t& lMinor, std::int32_t& lRevision, rt::Date& dDate,
                    QString& sExtraInfo);

    // Folder and name joined with "/" (every "\" turned into "/").
    static QString ZipEntryPath(const QString& folder, const QString& name);

private:
    const Entry& at(std::int32_t n) const;
    Entry& atMut(std::int32_t n);

    mUnzip::Options opt_;
    QString zipFile_;
    std::vector<Entry> entries_;
};
