/*
 * Keeps elements in a vector, with a parallel vector of folded keys and a hash from key to index
 * for lookup. Resolve turns a position or key into a 0-based index for Add, Item and Remove. The
 * key vector stays empty until the first keyed Add, so unkeyed collections skip that work. Changes
 * in the middle shift indexes, so they rebuild the hash.
 */
#include "service/foundation/collection.h"

namespace rt {

size_t Collection::Resolve(const Value& index) const {
    switch (index.Type()) {
    case VType::String: {
        // Text is looked up as a key only: "2" never means position 2.
        auto it = keys_.constFind(index.StringRef().toCaseFolded());
        if (it == keys_.constEnd()) Raise(ErrInvalidArgument);
        return it.value();
    }
    case VType::Object:
    case VType::Array:
    case VType::Null: Raise(ErrTypeMismatch);
    default: {
        const std::int32_t pos = index.ToLong();
        if (pos < 1 || pos > Count()) Raise(ErrSubscript);
        return static_cast<size_t>(pos - 1);
    }
    }
}

void Collection::Reindex() {
    keys_.clear();
    for (size_t i = 0; i < keyOf_.size(); ++i)
        if (!keyOf_[i].isNull()) keys_.insert(keyOf_[i], i);
}

void Collection::Add(Value item, const Value& key, const Value& before, const Value& after) {
    QString folded;
    const bool keyed = !key.IsEmpty();
    if (keyed) {
        if (!key.IsString()) Raise(ErrTypeMismatch);
        folded = key.StringRef().toCaseFolded();
        if (keys_.contains(folded)) Raise(ErrDuplicateKey);
    }
    const bool hasBefore = !before.IsEmpty(), hasAfter = !after.IsEmpty();
    if (hasBefore && hasAfter) Raise(ErrInvalidArgument);
    // The checks that raise, here and in Resolve, come before the first change, so a refused Add
    // leaves the collection as it was.
    size_t at = items_.size();
    if (hasBefore) at = Resolve(before);
    else if (hasAfter) at = Resolve(after) + 1;
    const bool append = at == items_.size();
    // The first key starts the tracking: elements already present get null entries, which keeps
    // both vectors parallel.
    if (keyed && keyOf_.empty()) keyOf_.resize(items_.size());
    const bool trackKeys = keyed || !keyOf_.empty();
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
    if (trackKeys) {
        if (keyed && folded.isNull()) folded = QStringLiteral("");  // the empty key is a key
        keyOf_.insert(keyOf_.begin() + static_cast<std::ptrdiff_t>(at), keyed ? folded : QString());
    }
    if (append) {
        if (keyed) keys_.insert(folded, at);
    } else {
        Reindex();
    }
}

const Value& Collection::Item(const Value& index) const { return items_[Resolve(index)]; }

void Collection::Remove(const Value& index) {
    const size_t i = Resolve(index);
    const bool last = i + 1 == items_.size();
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
    if (keyOf_.empty()) return;
    // Removing the last element shifts no other index, so dropping its one key is enough; this
    // must precede the erase that discards the key.
    if (last && !keyOf_[i].isNull()) keys_.remove(keyOf_[i]);
    keyOf_.erase(keyOf_.begin() + static_cast<std::ptrdiff_t>(i));
    if (!last) Reindex();
}

const Value& Collection::At(std::int32_t position) const {
    if (position < 1 || position > Count()) Raise(ErrSubscript);
    return items_[static_cast<size_t>(position - 1)];
}

bool Collection::HasKey(std::int32_t position) const {
    if (position < 1 || position > Count()) Raise(ErrSubscript);
    return !keyOf_.empty() && !keyOf_[static_cast<size_t>(position - 1)].isNull();
}

}  // namespace rt
