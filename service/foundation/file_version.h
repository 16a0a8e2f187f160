// CFileVersion: reads the version record of a program or library file and
// compares its version with a dotted version text.
#pragma once

#include <QString>
#include <cstdint>

#include "service/foundation/errors.h"

// The class raises numbered run-time errors (rt::VbError) whose source is
// "<program>.CFileVersion".
class CFileVersion {
public:
    using Error = rt::VbError;

    // The class's error numbers.
    static constexpr std::int32_t ErrNotInitialized = static_cast<std::int32_t>(0x8004445Du);
    static constexpr std::int32_t ErrFileNotFound = static_cast<std::int32_t>(0x8004445Eu);
    static constexpr std::int32_t ErrNoVersionInfo = static_cast<std::int32_t>(0x8004445Fu);
    static constexpr std::int32_t ErrInvalidCompareType = static_cast<std::int32_t>(0x80044460u);
    static constexpr std::int32_t ErrComponentFailure = static_cast<std::int32_t>(0x80044461u);

    CFileVersion();

    // Reads the version record of the file; false when it has none.
    // Raises ErrFileNotFound when the file cannot be found.
    bool Init(const QString& fileName);

    std::int32_t DriverKind() const;
    std::int32_t FileFlags() const;
    std::int32_t FileKind() const;
    QString FileName() const { return fileName_; }
    // The same steps as Init, without a result.
    void FileName(const QString& fileName);
    QString FileVersion() const;
    std::int32_t FontKind() const;
    QString ProductVersion() const;
    std::int32_t TargetOs() const;

    // 1 when the file's version is older than the base, 0 when newer, 2 when
    // equal; compareType 0 compares the file version, 1 the product version.
    std::int32_t compare(const QString& baseVersionAsText, std::int32_t compareType) const;

private:
    bool ExtractVersionInfo();
    static bool FileFound(const QString& path);
    void ResetFields();
    void CheckReadable() const;
    [[noreturn]] static void Raise(std::int32_t number, const QString& text);
    static QString JoinParts(const QString (&parts)[4]);

    QString fileName_;
    QString fileParts_[4];
    QString productParts_[4];
    std::int32_t fileFlags_ = -1;
    std::int32_t targetOs_ = -1;
    std::int32_t fileKind_ = -1;
    std::int32_t driverKind_ = -1;
    std::int32_t fontKind_ = -1;
    bool noVersionInfo_ = false;
    bool dataRead_ = false;
};
