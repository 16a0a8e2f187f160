// modPjSip: caller numbers, the SIP settings file and the window procedure
// that hands the library's events to the current soft-phone.
#include "service/telephony/modpjsip.h"

#include <QStringList>

#include "service/foundation/dictionary.h"
#include "service/foundation/key_value_lines.h"
#include "service/foundation/mfile.h"
#include "service/host/mmain.h"
#include "service/host/trace.h"
#include "service/telephony/cpjsip.h"

namespace modPjSip {

namespace {
// Holds the settings for SipSettings and LoadSipConfig. Loading swaps the pointer, so a Dictionary
// reference taken earlier must not be used after a load.
std::shared_ptr<Dictionary>& settings() {
    static std::shared_ptr<Dictionary> d;
    return d;
}
const QString kPort = QStringLiteral("Port");
const QString kIp = QStringLiteral("Ip");
constexpr std::int32_t kDefaultPort = 5060;
}  // namespace

std::shared_ptr<cPjsip>& CurrentPjsip = *new std::shared_ptr<cPjsip>;

// Splits at blanks and looks at the first two parts only. For "Bob" <sip:1001@host> the first part
// is too short to be a number, so the second is cut at the @ to <sip:1001 and loses its five
// leading characters, leaving 1001.
QString ParseSipCaller(const QString& text) {
    const QStringList parts = text.split(QLatin1Char(' '));
    const QString first = parts.value(0);
    // The length includes the quotes: a quoted 7-digit number has 9 characters and is taken here,
    // while a quoted 6-digit one has 8 and falls through to the address.
    if (first.length() > 8) return QString(first).remove(QLatin1Char('"'));
    if (parts.size() < 2) return QString();
    QString second = parts.at(1);
    int at = second.indexOf(QLatin1Char('@'), 1);
    if (at < 0) return QString();
    second = second.left(at);
    if (!second.startsWith(QStringLiteral("<sip:"))) return QString();
    return second.mid(5);
}

// The folder is created on demand at each call, so callers can build a path from the result
// without preparing anything.
QString GetConfigFolder() {
    QString folder = MMain::ConfigFolder;
    if (folder.isEmpty()) folder = MMain::AppPath();
    if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
    folder += QStringLiteral("config/");
    if (!MFile::FolderExists(folder)) MFile::CreatePrivateFolderTree(folder);
    return folder;
}

QString SipConfigPath() {
    return GetConfigFolder() + QStringLiteral("pjsip_vr") + QString::number(MMain::InstanceNo) + QStringLiteral(".ini");
}

Dictionary& SipSettings() {
    if (!settings()) settings() = std::make_shared<Dictionary>();
    return *settings();
}

// Replaces the whole dictionary, so values set but not yet saved are lost. A missing file counts
// as empty text.
void LoadSipConfig() { settings() = ReadKeyValueFile(SipConfigPath()); }

// The setters change memory only; this call is what puts them on disk. Only key=value lines are
// written, so comments that stood in the file are gone afterwards.
void SaveSipConfig() { WriteKeyValueFile(SipConfigPath(), SipSettings()); }

QString GetSipIp() {
    Dictionary& d = SipSettings();
    if (!d.Exists(rt::Value(kIp))) return QString();
    return d.Item(rt::Value(kIp)).ToText();
}

void SetSipIp(const QString& ip) { SipSettings().Item(rt::Value(kIp), rt::Value(ip)); }

std::int32_t GetSipPort() {
    Dictionary& d = SipSettings();
    if (!d.Exists(rt::Value(kPort))) return kDefaultPort;
    // A value that is not a port number falls back to the default.
    bool ok = false;
    // Blanks around the number are accepted: " 5080 " gives 5080, while "70000", "0" and an empty
    // value give 5060.
    int port = d.Item(rt::Value(kPort)).ToText().trimmed().toInt(&ok);
    if (!ok || port <= 0 || port > 65535) {
        modTrace::Trace({"pjsip settings: Port is not a port number, using", kDefaultPort});
        return kDefaultPort;
    }
    return port;
}

// Stores the number without a range check, since GetSipPort checks on reading.
void SetSipPort(std::int32_t port) { SipSettings().Item(rt::Value(kPort), rt::Value(QString::number(port))); }

std::shared_ptr<Dictionary> ReadKeyValueFile(const QString& path) {
    return KeyValueLines::Read(MFile::FileExists(path) ? MFile::ReadTextFile(path) : QString());
}

bool WriteKeyValueFile(const QString& path, Dictionary& dict) {
    QStringList lines;
    // Lines follow the dictionary's index order, and the last one gets no line end.
    for (std::int32_t i = 0; i < dict.Count(); ++i)
        lines << dict.KeyAt(i).ToText() + QLatin1Char('=') + dict.ItemAt(i).ToText();
    return MFile::WriteTextFile(path, lines.join(QStringLiteral("\r\n")));
}

namespace {
plat::LRESULT Forward(const std::shared_ptr<cPjsip>& phone, const plat::Msg& m) {
    // A message that finds no phone is traced and answered with 0.
    if (phone) return phone->WinProc(m);
    modTrace::Trace("fuck pjsip message: " + QString::number(m.message));
    return 0;
}
}  // namespace

plat::LRESULT PjsipWndProc(const plat::Msg& m) {
    // Held for the call: a handler that waits may see the phone replaced.
    return Forward(CurrentPjsip, m);
}

// Ownership is tested once, when the hook is made, and decides which procedure is returned for
// good.
plat::WndProc PjsipWndProcFor(std::weak_ptr<cPjsip> phone, cPjsip* raw) {
    if (phone.expired()) {
        // Not owned by a shared pointer: no reference to hold for the call.
        return [raw](const plat::Msg& m) { return Forward(std::shared_ptr<cPjsip>(std::shared_ptr<cPjsip>(), raw), m); };
    }
    // The pointer from lock() lives until Forward returns, which keeps the phone alive during its
    // own handler. Once the phone is gone, lock() is null and Forward answers 0.
    return [phone](const plat::Msg& m) { return Forward(phone.lock(), m); };
}

// Clearing the holder is enough: SipSettings makes a new empty dictionary at its next use.
void ResetForTests() {
    settings().reset();
    CurrentPjsip.reset();
}

}  // namespace modPjSip
