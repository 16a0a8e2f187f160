#include "service/foundation/collection.h"

namespace rt {

size_t Collection::Resolve(const Value& index) const {
    switch (index.Type()) {
    case VType::String: {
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
    for (size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].keyed) keys_.insert(slots_[i].foldedKey, i);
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
    size_t at = slots_.size();
    if (hasBefore) at = Resolve(before);
    else if (hasAfter) at = Resolve(after) + 1;
    const bool append = at == slots_.size();
    slots_.insert(slots_.begin() + static_cast<std::ptrdiff_t>(at), Slot{std::move(item), folded, keyed});
    if (append) {
        if (keyed) keys_.insert(folded, at);
    } else {
        Reindex();
    }
}

const Value& Collection::Item(const Value& index) const { return slots_[Resolve(index)].item; }

void Collection::Remove(const Value& index) {
    const size_t i = Resolve(index);
    const bool last = i + 1 == slots_.size();
    if (last && slots_[i].keyed) keys_.remove(slots_[i].foldedKey);
    slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(i));
    if (!last) Reindex();
}

const Value& Collection::At(std::int32_t position) const {
    if (position < 1 || position > Count()) Raise(ErrSubscript);
    return slots_[static_cast<size_t>(position - 1)].item;
}

bool Collection::HasKey(std::int32_t position) const {
    if (position < 1 || position > Count()) Raise(ErrSubscript);
    return slots_[static_cast<size_t>(position - 1)].keyed;
}

}  // namespace rt
