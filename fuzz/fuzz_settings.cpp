// Fuzz target of the settings the service takes from outside: the
// key=value files (config.ini, config/pjsip_vr<N>.ini) and the "config"
// object of a client's setConfig. Any input reads without a crash or a
// sanitizer report; the file reader gives exactly the keys and values of
// its lines (ended by LF or CR LF; first of equal keys, a value up to its
// next "="), and the
// check of the values' kinds keeps, in order, just the values that convert.
//
// The input: one byte of mode, then the text - even: a settings file's
// bytes (in the ANSI code page, as the service reads them); odd: a
// setConfig body's JSON.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <QByteArray>
#include <QStringList>

#include "platform/core/codec.h"
#include "service/foundation/dictionary.h"
#include "service/foundation/json.h"
#include "service/foundation/key_value_lines.h"
#include "service/host/setting_values.h"

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_settings: %s\n", what);
        std::abort();
    }
}

// The file's keys and values, read another way: by positions of "=".
QStringList Model(const QString& text) {
    QStringList out;
    std::map<QString, bool> seen;
    qsizetype start = 0;
    while (start <= text.size()) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        const bool endedByLf = end >= 0;
        if (!endedByLf) end = text.size();
        QString line = text.mid(start, end - start);
        if (endedByLf && line.endsWith(QLatin1Char('\r'))) line.chop(1);  // CR LF ends a line as LF does
        start = end + 1;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0 || line.startsWith(QLatin1Char('#'))) continue;
        const QString key = line.left(eq);
        const qsizetype next = line.indexOf(QLatin1Char('='), eq + 1);
        const QString value = line.mid(eq + 1, next < 0 ? -1 : next - eq - 1);
        if (seen.emplace(key, true).second) out << key + QLatin1Char('=') + value;
    }
    return out;
}

QStringList Entries(const Dictionary& d) {
    QStringList out;
    for (std::int32_t i = 0; i < d.Count(); ++i) out << d.KeyAt(i).ToText() + QLatin1Char('=') + d.ItemAt(i).ToText();
    return out;
}

// The kinds check over one set of settings, as setConfig and the merge of
// config.ini run it.
void CheckKinds(const Dictionary& config) {
    const std::shared_ptr<Dictionary> kept = SettingValues::Convertible(config);
    Check(SettingValues::AllConvert(config) == (kept->Count() == config.Count()),
          "all values convert, yet some were dropped (or the other way round)");
    std::int32_t j = 0;
    for (std::int32_t i = 0; i < config.Count(); ++i) {
        const QString key = config.KeyAt(i).ToText();
        const bool converts = SettingValues::Converts(key, config.ItemAt(i));
        if (converts) {
            Check(j < kept->Count() && kept->KeyAt(j).ToText() == key, "a value that converts was not kept in order");
            ++j;
        }
        const QString shown = SettingValues::Shown(key, config.ItemAt(i));
        if (SettingValues::IsSecret(key)) Check(shown == QStringLiteral("***"), "a secret shown in clear");
    }
    Check(j == kept->Count(), "a value kept that does not convert");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));
    if (data[0] % 2 == 0) {
        const QString text = plat::FromCp936(bytes);
        const std::shared_ptr<Dictionary> d = KeyValueLines::Read(text);
        Check(Entries(*d) == Model(text), "the file's keys and values are not those of its lines");
        CheckKinds(*d);
        return 0;
    }
    const rt::ObjectRef root = JSON::ParseJson(QString::fromUtf8(bytes));
    auto body = std::dynamic_pointer_cast<Dictionary>(root);
    if (!body) return 0;
    if (body->Exists(rt::Value(QStringLiteral("config")))) {
        const rt::Value config = body->Item(rt::Value(QStringLiteral("config")));
        auto inner = config.IsObject() ? std::dynamic_pointer_cast<Dictionary>(config.ObjectRefValue()) : nullptr;
        if (inner) body = inner;
    }
    CheckKinds(*body);
    return 0;
}
