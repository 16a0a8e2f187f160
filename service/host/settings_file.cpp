// The settings file config.ini, the merge into the session settings and the
// settings log of an AI-mode conversation.
#include "service/foundation/dictionary.h"
#include "service/foundation/key_value_lines.h"
#include "service/foundation/mfile.h"
#include "service/foundation/string_builder.h"
#include "service/host/fserver.h"
#include "service/host/setting_values.h"

std::shared_ptr<Dictionary> FServer::LoadConfig(const QString& fileName) {
    return KeyValueLines::Read(MFile::ReadTextFile(fileName));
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
