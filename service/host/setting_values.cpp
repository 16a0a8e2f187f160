/*
 * Assigns the known setting names to kinds and tests whether incoming values can be converted to
 * them. Converts looks up the kind and tries the conversion, and two functions apply it to a whole
 * dictionary: AllConvert gives one verdict for all of it, as a merge that takes all or nothing
 * needs, while Convertible keeps the good entries and drops the rest. Both trace each refusal
 * through Shown, which masks secrets. The values themselves are never changed, since the converted
 * results are thrown away.
 */
#include "service/host/setting_values.h"

#include <QHash>

#include "service/foundation/dictionary.h"
#include "service/host/trace.h"

namespace SettingValues {

namespace {

// The table is filled once, on the first call, and only read afterwards. Keys are stored in lower
// case, so a lookup must lower its key too. The spellings are the keys themselves: a name altered
// here becomes an unknown setting, which accepts any value. A name listed under two kinds would
// get the later one.
const QHash<QString, Kind>& kinds() {
    static const QHash<QString, Kind> table = [] {
        QHash<QString, Kind> t;
        for (const char* k :
             {"filePlayVolumn",  "fileRecordVolumn", "checkVoiceMs",     "checkSilcenceMs", "speechTimeout",
              "speechThreshold", "connectSilence",   "echoThreshold",    "echoDecValue",    "sigSilenceAM",
              "lineInAM",        "lineOutAM",        "dialtonTimeout",   "playAM",          "spkAM",
              "micAM",           "busyCount",        "ringbackCount",    "dialtonResultMethod", "dialSpeed",
              "dialSilence",     "dialVol",          "ringThreshold",    "ringHighElapse",  "ringLowElapse",
              "dtmfLevel",       "dtmfVol",          "dtmfCallIdLevel",  "dtmfCallIdVol",   "flashELapse",
              "flashEndElaspse", "ctrlEcho",         "ctrlRecvFSK",      "ctrlRecvDTMF",    "ctrlDTMFCallId",
              "ctrlWatchDog",    "asrEngineType",    "allASRTimeoutMs",  "lastASRTimeoutMs", "xfyunEOSTimeoutMs",
              "aliMaxWaitMs",    "aliMinWaitMs",     "robotIndex",       "rtpPort"})
            t.insert(QString::fromLatin1(k).toLower(), Kind::Number);
        for (const char* k : {"closeMicBeforeDial", "closeMicAfterDial", "playOnLoudspeaker", "useSystemLocalASR",
                              "enableDAR", "delayDAR", "asrTimeoutEnable", "removeNoise", "saveFineRecord",
                              "asrSilenceSkip", "saveSplitFineRecord", "ali20", "aliWaitFinish", "aliyunAutoSession",
                              "fastHangoffBaseOnDAR", "record16k", "sipAsDevice", "localSipMode", "roundRobin",
                              "localDataInAppPath"})
            t.insert(QString::fromLatin1(k).toLower(), Kind::Boolean);
        for (const char* k : {"lowPowerValue", "midPowerValue", "highPowerValue"})
            t.insert(QString::fromLatin1(k).toLower(), Kind::Real);
        // The names that IsSecret masks are among these; a new secret setting has to be added in
        // both places.
        for (const char* k : {"recordSavePath", "userWordsFile", "xfyunAppId", "aliyunKeyID", "aliyunKeySecret",
                              "softPhoneSipUrl", "softPhoneUserName", "softPhonePassword"})
            t.insert(QString::fromLatin1(k).toLower(), Kind::Text);
        return t;
    }();
    return table;
}

// The switch has no default, so a compiler can warn when a new Kind lacks a case.
const char* kindName(Kind k) {
    switch (k) {
    case Kind::Number: return "a whole number";
    case Kind::Boolean: return "a Boolean";
    case Kind::Real: return "a number";
    case Kind::Text: return "a text";
    }
    return "";
}

// The key must have a kind, as KindOf is dereferenced unchecked. That holds for both callers,
// because Converts never refuses an unknown key. A refused rtpPort value "abc" is traced as
// "setting rtpPort=abc is not a whole number: " and then the outcome.
void traceRefused(const QString& key, const rt::Value& value, const QString& outcome) {
    modTrace::Trace("setting " + key + "=" + Shown(key, value) + " is not " + kindName(*KindOf(key)) + ": " +
                    outcome);
}

}  // namespace

std::optional<Kind> KindOf(const QString& key) {
    auto it = kinds().constFind(key.toLower());
    if (it == kinds().constEnd()) return std::nullopt;
    return *it;
}

// The conversions are called only to see whether they throw. A VbError means refusal; any other
// exception passes through to the caller.
bool Converts(const QString& key, const rt::Value& value) {
    const std::optional<Kind> kind = KindOf(key);
    if (!kind) return true;
    try {
        switch (*kind) {
        case Kind::Number: value.ToLong(); break;
        case Kind::Boolean: value.ToBoolean(); break;
        case Kind::Real: value.ToSingle(); break;
        case Kind::Text: value.ToText(); break;
        }
        return true;
    } catch (const rt::VbError&) {
        return false;
    }
}

bool IsSecret(const QString& key) {
    for (const char* k : {"softPhonePassword", "aliyunKeySecret", "aliyunKeyID", "xfyunAppId"})
        if (key.compare(QLatin1String(k), Qt::CaseInsensitive) == 0) return true;
    return false;
}

QString Shown(const QString& key, const rt::Value& value) {
    // Checked before the value is read, so a secret shows neither its text nor its type.
    if (IsSecret(key)) return QStringLiteral("***");
    try {
        return value.ToText();
    } catch (const rt::VbError&) {
        return value.TypeName();  // a nested object or list has no text form
    }
}

// Goes on after the first refusal, so the trace names every bad value of the dictionary at once.
// An empty dictionary passes.
bool AllConvert(const Dictionary& config) {
    bool all = true;
    for (std::int32_t i = 0; i < config.Count(); ++i) {
        const QString key = config.KeyAt(i).ToText();
        if (Converts(key, config.ItemAt(i))) continue;
        traceRefused(key, config.ItemAt(i), QStringLiteral("none of the settings sent is taken"));
        all = false;
    }
    return all;
}

std::shared_ptr<Dictionary> Convertible(const Dictionary& config) {
    auto out = std::make_shared<Dictionary>();
    // Set before the first Add, so the copy compares keys as the source does from the start.
    out->CompareMode(config.CompareMode());
    for (std::int32_t i = 0; i < config.Count(); ++i) {
        const QString key = config.KeyAt(i).ToText();
        // The text form of the key serves only the lookup and the trace; the copy receives the
        // original key and value, in the source's order.
        if (Converts(key, config.ItemAt(i)))
            out->Add(config.KeyAt(i), config.ItemAt(i));
        else
            traceRefused(key, config.ItemAt(i), QStringLiteral("the setting keeps its value"));
    }
    return out;
}

}  // namespace SettingValues
