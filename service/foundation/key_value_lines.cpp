#include "service/foundation/key_value_lines.h"

#include <QStringList>

#include "service/foundation/dictionary.h"

namespace KeyValueLines {

std::shared_ptr<Dictionary> Read(const QString& text) {
    auto d = std::make_shared<Dictionary>();
    for (const QString& line : text.split(QStringLiteral("\r\n"))) {
        if (line.isEmpty()) continue;
        const QStringList pieces = line.split(QLatin1Char('='));
        if (pieces.at(0).startsWith(QLatin1Char('#'))) continue;
        if (pieces.size() < 2) continue;  // no "=": no value to add
        const rt::Value key(pieces.at(0));
        if (!d->Exists(key)) d->Add(key, rt::Value(pieces.at(1)));
    }
    return d;
}

}  // namespace KeyValueLines
