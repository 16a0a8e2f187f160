// The settings file config.ini, the merge into the session settings and the
// settings log of an AI-mode conversation.
#include "service/foundation/dictionary.h"
#include "service/foundation/mfile.h"
#include "service/foundation/string_builder.h"
#include "service/host/fserver.h"
#include "service/host/setting_values.h"

std::shared_ptr<Dictionary> FServer::LoadConfig(const QString& fileName) {
    auto result = std::make_shared<Dictionary>();
    const QString text = MFile::ReadTextFile(fileName);
    const QStringList lines = text.split(QStringLiteral("\r\n"));
    for (const QString& line : lines) {
        if (line.isEmpty()) continue;
        const QStringList pieces = line.split('=');
        if (pieces[0].startsWith('#')) continue;
        if (pieces.size() < 2) continue;  // no "=": no value to add
        try {
            result->Add(rt::Value(pieces[0]), rt::Value(pieces[1]));
        } catch (const rt::VbError&) {
            // the first of two equal keys wins
        }
    }
    return result;
}

void FServer::MergeSessionConfig(const Dictionary& config) {
    // All or nothing: a value that does not convert to its setting's kind
    // changes none of the session settings.
    if (!SettingValues::AllConvert(config)) throw rt::VbError(rt::ErrTypeMismatch);
    for (std::int32_t i = 0; i < config.Count(); ++i) SessionConfig->Item(config.KeyAt(i), config.ItemAt(i));
}

void FServer::WriteConfigLog(Dictionary& config) {
    cStringBuilder sb;
    for (std::int32_t i = 0; i < config.Count(); ++i) {
        if (i > 0) sb.Append(QStringLiteral("\r\n"));
        const QString key = config.KeyAt(i).ToText();
        sb.Append(key + '=' + SettingValues::Shown(key, config.ItemAt(i)));
    }
    MFile::WriteTextFile(mConversationFolder + "configs.log", sb.Tostring());
}
