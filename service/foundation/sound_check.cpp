/*
 * Decides whether the sound driver is recent enough and remembers a positive answer in a marker
 * file. Without that file, the check searches the codec files of the sound cards for a Realtek
 * codec and, on a match, takes the version from the ALSA version file under the same root. A True
 * result reached this way writes the marker, so later calls can skip the search; a driver found
 * too old writes nothing and is tested again next time.
 */
#include "service/foundation/sound_check.h"

#include <QDir>
#include <QFile>

#include "platform/core/process.h"
#include "service/foundation/mfile.h"
#include "service/foundation/value.h"
#include "service/host/trace.h"

namespace modSysInfo {

namespace {

QString soundRoot = QStringLiteral("/proc/asound");

// A file that cannot be opened gives the empty text, which the callers treat as no codec or no
// version.
QString readSmall(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromLatin1(f.read(64 * 1024));
}

// The "Codec:" line of one HDA codec file names a Realtek codec.
bool isRealtekCodec(const QString& text) {
    for (const QString& line : text.split('\n')) {
        // The first "Codec:" line decides, whatever follows it.
        if (line.startsWith(QLatin1String("Codec:")))
            return line.mid(6).trimmed().startsWith(QLatin1String("Realtek"), Qt::CaseInsensitive);
    }
    return false;
}

// "Advanced Linux Sound Architecture Driver Version k6.1.0-18-amd64." gives
// "k6.1.0-18-amd64".
QString alsaDriverVersion() {
    QString text = readSmall(soundRoot + "/version").trimmed();
    const QLatin1String marker("Driver Version ");
    qsizetype at = text.indexOf(marker);
    if (at < 0) return {};
    QString v = text.mid(at + marker.size()).section('\n', 0, 0).trimmed();
    if (v.endsWith('.')) v.chop(1);
    return v;
}

QString markerPath() { return plat::ProgramFolder() + "/sound_ok.txt"; }

void writeMarker() { MFile::WriteTextFile(markerPath(), QStringLiteral("1")); }

}  // namespace

void SetSoundInfoRootForTests(const QString& root) {
    soundRoot = root.isEmpty() ? QStringLiteral("/proc/asound") : root;
}

QString GetSoundDriverVersion() {
    QString found;
    QDir root(soundRoot);
    for (const QString& card : root.entryList({"card*"}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        QDir dir(root.filePath(card));
        for (const QString& codec : dir.entryList({"codec#*"}, QDir::Files, QDir::Name)) {
            if (!isRealtekCodec(readSmall(dir.filePath(codec)))) continue;
            QString v = alsaDriverVersion();
            // The version belongs to the whole system, not to one codec, so further matches read
            // the same file. Texts of six characters or fewer, such as "k6.1.0", count as not
            // found.
            if (v.size() > 6) found = v;
        }
    }
    return found;
}

bool CheckSoundDriver() {
    if (MFile::FileExists(markerPath())) return true;
    QString v = GetSoundDriverVersion();
    if (v.isEmpty()) {
        writeMarker();
        modTrace::Trace({QStringLiteral("未检测到Realtek声卡驱动，无法判断驱动问题")});
        return true;
    }
    if (!v.contains(QLatin1String("6.0.1."))) {
        modTrace::Trace({QStringLiteral("声卡驱动为未确认的版本号")});
        writeMarker();
        return true;
    }
    QString build = v;
    build.remove(QLatin1String("6.0.1."));
    // Only the build number is left here: "6.0.1.7500" gives 7500 and fails, while 8000 itself
    // passes.
    if (rt::Value(build).ToLong() < 8000) {
        modTrace::Trace({QStringLiteral("声卡驱动版本太老，有可能影响通话质量，请升级驱动！")});
        return false;
    }
    modTrace::Trace({QStringLiteral("声卡驱动版本检查正常")});
    writeMarker();
    return true;
}

}  // namespace modSysInfo
