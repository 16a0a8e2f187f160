/*
 * Turns settings text into a Dictionary in one pass over its lines, checking for each key first
 * because an earlier line must keep its value.
 */
#include "service/foundation/key_value_lines.h"

#include <QStringList>

#include "service/foundation/dictionary.h"

namespace KeyValueLines {

std::shared_ptr<Dictionary> Read(const QString& text) {
    auto d = std::make_shared<Dictionary>();
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QString line = lines.at(i);
        const bool endedByLf = i + 1 < lines.size();
        if (endedByLf && line.endsWith(QLatin1Char('\r'))) line.chop(1);
        if (line.isEmpty()) continue;
        // With "a=b=c" the pieces are a, b and c, so key a gets b; spaces around either side stay.
        const QStringList pieces = line.split(QLatin1Char('='));
        if (pieces.at(0).startsWith(QLatin1Char('#'))) continue;
        if (pieces.size() < 2) continue;  // no "=": no value to add
        const rt::Value key(pieces.at(0));
        if (!d->Exists(key)) d->Add(key, rt::Value(pieces.at(1)));
    }
    return d;
}

}  // namespace KeyValueLines
