// Runtime file preparation: the files the service needs beside its program
// (the SIP library from its own resources, the voice-box SDK from the
// "driver" folder), the service's byte resources, and the audio converter.
#pragma once

#include <QByteArray>
#include <QString>
#include <stdexcept>

namespace MMain {

// File names in the program folder.
inline constexpr const char* kSipLibraryFile = "libpjsip_vr.so";
inline constexpr const char* kSipLibraryVersion = "1.0.0.41";
inline constexpr const char* kVoiceBoxFile = "libqnviccub.so";
inline constexpr const char* kVoiceBoxCompanionFile = "libbridge.so";
inline constexpr const char* kDriverFolder = "driver";
inline constexpr const char* kConverterFile = "ffmpeg";
inline constexpr const char* kUnzipLibraryFile = "libvrunzip.so";
inline constexpr const char* kSkinLibraryFile = "libvrskin.so";
inline constexpr int kConverterLimitMs = 15000;

// A resource that is missing or a file that cannot be written.
struct ResourceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- the service's resources ---------------------------------------------------
// Resources are found by type and name (names compare as given; callers
// upper-case them). The program registers the files it embeds at start;
// tests register their own.
void RegisterResource(const QString& type, const QString& name, const QByteArray& bytes);
void UnregisterResource(const QString& type, const QString& name);
// The bytes of a resource; throws ResourceError when there is none.
QByteArray LoadResource(const QString& type, const QString& name);

// ---- preparation -----------------------------------------------------------------
// Refreshes the SIP library from the resources and copies the voice-box
// files from "driver" when either is missing; every error is ignored.
void PrepareDlls();
// Writes the file from the resources when NeedsUpdate says so.
void UpdateFromResource(const QString& fileName, const QString& requiredVersion);
// True when the program folder's file is missing, has no version
// information, or is older than the required version.
bool NeedsUpdate(const QString& fileName, const QString& requiredVersion);
// Writes the resource of type "CUSTOM" named by the upper-cased file-name
// part of the path into the file: the path itself when absolute, else in
// the program folder. The bytes go to a temporary file first that is then
// renamed into place. Throws ResourceError.
void ExtractResourceFile(const QString& path);
// Idle priority for the service's process.
void SetLowPriority();
// Converts the recording's Ogg file (same folder and base name, ".ogg")
// into raw 8 kHz mono 16-bit PCM (".pcm") with the program folder's ffmpeg,
// for at most 15000 ms. Returns the PCM path whether or not it worked.
QString ConvertOggToPcm(const QString& path);
// Writes the unzip and skin libraries from resources (the service carries
// neither: throws ResourceError).
bool InstallRuntimeDlls();

}  // namespace MMain
