/*
 * Keeps a table of byte resources in memory and turns its entries into files in the program
 * folder. PrepareDlls asks NeedsUpdate whether the SIP library must be replaced, and
 * ExtractResourceFile then fetches the bytes through LoadResource and writes them, so a resource
 * must be registered before it is needed. A mutex guards the table only; file work runs outside
 * it. Extraction and installation report failure by ResourceError, which PrepareDlls swallows. The
 * audio conversion stands apart and runs an external program.
 */
#include "service/host/runtime_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <mutex>

#include "platform/core/process.h"
#include "service/foundation/file_version.h"
#include "service/foundation/mfile.h"
#include "service/foundation/run_wait.h"
#include "service/host/mmain.h"

namespace MMain {
namespace {

std::mutex g_resourcesMutex;
// Built on first use, so registration does not depend on the order in which static objects are
// initialised. Hold g_resourcesMutex for as long as the returned reference is in use.
QHash<QString, QByteArray>& Resources() {
    static QHash<QString, QByteArray> table;
    return table;
}
// The null character keeps the two parts apart: without it, type "AB" with name "C" and type "A"
// with name "BC" would share one key.
QString ResourceKey(const QString& type, const QString& name) { return type + QChar(0) + name; }

// Plain joining, so AppPath() has to end with a separator.
QString InProgramFolder(const QString& fileName) { return AppPath() + fileName; }

}  // namespace

void RegisterResource(const QString& type, const QString& name, const QByteArray& bytes) {
    std::lock_guard<std::mutex> lock(g_resourcesMutex);
    // Registering the same type and name again replaces the earlier bytes.
    Resources().insert(ResourceKey(type, name), bytes);
}

void UnregisterResource(const QString& type, const QString& name) {
    std::lock_guard<std::mutex> lock(g_resourcesMutex);
    Resources().remove(ResourceKey(type, name));
}

QByteArray LoadResource(const QString& type, const QString& name) {
    std::lock_guard<std::mutex> lock(g_resourcesMutex);
    auto it = Resources().constFind(ResourceKey(type, name));
    if (it == Resources().constEnd())
        throw ResourceError(("resource not found: " + type + "/" + name).toStdString());
    // The copy is made while the lock is still held, so a later UnregisterResource does not affect
    // the caller's bytes.
    return *it;
}

void ExtractResourceFile(const QString& path) {
    // Looked up before the target is touched, so a missing resource leaves an existing file as it
    // was. For "libpjsip_vr.so" the name sought is "LIBPJSIP_VR.SO".
    const QByteArray bytes = LoadResource(QStringLiteral("CUSTOM"), MFile::GetFileName(path).toUpper());
    const QString target = QDir::isAbsolutePath(path) ? path : AppPath() + path;
    if (MFile::IsFolder(target)) throw ResourceError(("cannot write over a folder: " + target).toStdString());
    // A temporary file beside the target, renamed over it when complete, so
    // the target is never seen half written.
    QSaveFile out(target);
    // If no temporary file can be created, open fails instead of writing straight into the target.
    out.setDirectWriteFallback(false);
    if (!out.open(QIODevice::WriteOnly)) throw ResourceError(("cannot create " + target).toStdString());
    if (out.write(bytes) != bytes.size()) {
        out.cancelWriting();
        throw ResourceError(("cannot write " + target).toStdString());
    }
    // Libraries and programs are loaded and started from here.
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                       QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther);
    // The permissions are set before this rename, so the file already has them when it appears
    // under its final name. Any throw before this point discards the temporary file and keeps the
    // old target.
    if (!out.commit()) throw ResourceError(("cannot write " + target).toStdString());
}

bool NeedsUpdate(const QString& fileName, const QString& requiredVersion) {
    const QString path = InProgramFolder(fileName);
    if (!MFile::FileExists(path)) return true;
    CFileVersion v;
    if (!v.Init(path)) return true;
    // Only the result 1 asks for a replacement, so a file of the same or a newer version stays.
    return v.compare(requiredVersion, 0) == 1;
}

// Pass a name relative to the program folder: NeedsUpdate always puts that folder in front, while
// ExtractResourceFile takes an absolute path as it stands.
void UpdateFromResource(const QString& fileName, const QString& requiredVersion) {
    if (NeedsUpdate(fileName, requiredVersion)) ExtractResourceFile(fileName);
}

// The two steps have separate try blocks, so a failure with the SIP library does not keep the
// voice-box files from being copied.
void PrepareDlls() {
    try {
        UpdateFromResource(QString::fromLatin1(kSipLibraryFile), QString::fromLatin1(kSipLibraryVersion));
    } catch (...) {
    }
    try {
        const QString box = InProgramFolder(QString::fromLatin1(kVoiceBoxFile));
        const QString companion = InProgramFolder(QString::fromLatin1(kVoiceBoxCompanionFile));
        // If either file is missing both are copied, so the pair comes from the same folder.
        if (MFile::FileExists(box) && MFile::FileExists(companion)) return;
        const QString driver = InProgramFolder(QString::fromLatin1(kDriverFolder));
        if (!MFile::IsFolder(driver)) return;
        MFile::CopyFileTo(driver + '/' + kVoiceBoxCompanionFile, companion, true);
        MFile::CopyFileTo(driver + '/' + kVoiceBoxFile, box, true);
    } catch (...) {
    }
}

void SetLowPriority() { plat::SetIdlePriority(); }

QString ConvertOggToPcm(const QString& path) {
    const QString stem = MFile::GetFolderPath(path) + MFile::GetBaseName(path);
    const QString input = stem + QStringLiteral(".ogg");
    const QString output = stem + QStringLiteral(".pcm");
    // Removes the result of an earlier run, which could pass for the new one if the conversion
    // fails. ffmpeg also does not overwrite an existing file without being told to.
    if (MFile::FileExists(output)) MFile::KillFile(output);
    // The converter's arguments one by one: the paths reach it unchanged,
    // whatever characters they hold.
    const QStringList command{InProgramFolder(QString::fromLatin1(kConverterFile)),
                              QStringLiteral("-i"), input,
                              QStringLiteral("-acodec"), QStringLiteral("pcm_s16le"),
                              QStringLiteral("-f"), QStringLiteral("s16le"),
                              QStringLiteral("-ac"), QStringLiteral("1"),
                              QStringLiteral("-ar"), QStringLiteral("8000"),
                              output};
    // The outcome is not passed on, so the caller has to look at the output file. That file has no
    // header; at 8000 samples of 2 bytes, one second takes 16000 bytes.
    MASyncSH::RunAndWait(command, kConverterLimitMs, false, false);
    return output;
}

// Each library is written only when its file is absent, without a version check. The result is
// true or a ResourceError; if the skin library fails, an unzip library already written stays.
bool InstallRuntimeDlls() {
    if (!MFile::FileExists(InProgramFolder(QString::fromLatin1(kUnzipLibraryFile)))) {
        const QByteArray zip = LoadResource(QStringLiteral("CUSTOM"), QStringLiteral("ZIP"));
        QSaveFile out(InProgramFolder(QString::fromLatin1(kUnzipLibraryFile)));
        // The order matters: commit is reached only after a complete write, so a short write never
        // replaces the target.
        if (!out.open(QIODevice::WriteOnly) || out.write(zip) != zip.size() || !out.commit())
            throw ResourceError("cannot write the unzip library");
    }
    if (MFile::FileExists(InProgramFolder(QString::fromLatin1(kSkinLibraryFile)))) return true;
    const QByteArray skin = LoadResource(QStringLiteral("CUSTOM"), QStringLiteral("SKIN"));
    QSaveFile out(InProgramFolder(QString::fromLatin1(kSkinLibraryFile)));
    if (!out.open(QIODevice::WriteOnly) || out.write(skin) != skin.size() || !out.commit())
        throw ResourceError("cannot write the skin library");
    return true;
}

}  // namespace MMain
