// PropertyBag: where a user control saves its properties with its form and
// reads them back. A value equal to its default is left out when written.
#pragma once

#include <QMap>
#include <QString>
#include <QVariant>

class PropertyBag {
public:
    void WriteProperty(const QString& name, const QVariant& value, const QVariant& defaultValue = {}) {
        if (defaultValue.isValid() && value == defaultValue) {
            values_.remove(name.toLower());
            return;
        }
        values_[name.toLower()] = value;
    }
    QVariant ReadProperty(const QString& name, const QVariant& defaultValue = {}) const {
        auto it = values_.find(name.toLower());
        return it == values_.end() ? defaultValue : *it;
    }
    bool Contains(const QString& name) const { return values_.contains(name.toLower()); }
    int Count() const { return static_cast<int>(values_.size()); }

private:
    QMap<QString, QVariant> values_;  // names compare without regard to case
};
