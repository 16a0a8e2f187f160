// Collection: the run-time's ordered collection. Elements are addressed by
// position from 1 in insertion order and, optionally, by a text key that
// compares without regard to letter case. JSON arrays are Collections.
#pragma once

#include <QHash>
#include <QString>
#include <vector>

#include "service/foundation/value.h"

namespace rt {

class Collection : public Object {
public:
    QString TypeName() const override { return QStringLiteral("Collection"); }

    std::int32_t Count() const { return static_cast<std::int32_t>(items_.size()); }

    // Adds `item`, under `key` when it is given (text; error 13 for other
    // kinds, 457 when another element has that key), before the element named
    // by `before` or after the one named by `after` (a position or a key;
    // error 5 when both are given). A position out of range is error 9, an
    // absent key error 5.
    void Add(Value item, const Value& key = {}, const Value& before = {}, const Value& after = {});
    // Appends without a key (what readers that build collections use).
    void Append(Value item) {
        if (items_.empty()) items_.reserve(4);
        items_.push_back(std::move(item));
        if (!keyOf_.empty()) keyOf_.emplace_back();
    }

    // By position from 1 (a number; error 9 out of range) or by key (text;
    // error 5 when absent); error 13 for other kinds.
    const Value& Item(const Value& index) const;
    void Remove(const Value& index);

    // By position from 1, error 9 out of range.
    const Value& At(std::int32_t position) const;
    // Whether the element at `position` was added under a key.
    bool HasKey(std::int32_t position) const;

private:
    // 0-based index of the element that `index` names; raises as Item does.
    size_t Resolve(const Value& index) const;
    void Reindex();

    std::vector<Value> items_;
    // The folded key of each element (null for none), parallel to items_;
    // empty while no element has a key.
    std::vector<QString> keyOf_;
    QHash<QString, size_t> keys_;  // folded key -> 0-based index
};

}  // namespace rt
