// Dictionary: the service's insertion-ordered map from keys of any kind to
// values of any kind.
//
// Every key is turned into a key text, and key texts compare without regard
// to letter case:
//   object            "__object__" + its 1-based place in this dictionary's
//                     object list (objects are appended when first seen)
//   Boolean           True "-1__-1", False "0__0" (the same keys as -1 and 0)
//   text, mode != 0   the text itself
//   text, mode 0      text + "__" + a mask as long as the text that keeps the
//                     letters a-z and has "_" for every other character (so
//                     A-Z differ from a-z; the empty text stays empty)
//   anything else     its text form, "__", its text form again ("5__5";
//                     the empty value gives "__")
// The Null value has no key text: lookups with it find nothing, stores raise
// error 94.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

#include "service/foundation/value.h"

class Dictionary : public rt::Object {
public:
    using Value = rt::Value;

    QString TypeName() const override { return QStringLiteral("Dictionary"); }

    // The one-line description of a member ("Count", "Item", ...); empty for
    // names that are no member.
    static QString Description(const QString& member);

    // 0: text keys compare case-sensitively (A-Z against a-z); any other
    // value: text keys compare without regard to case. Setting it while the
    // dictionary holds entries raises error 5.
    std::int32_t CompareMode() const { return compareMode_; }
    void CompareMode(std::int32_t value);

    std::int32_t Count() const { return static_cast<std::int32_t>(entries_.size()); }

    // The key's item; the empty value when the key is absent (nothing is added).
    Value Item(const Value& key) const;
    // Present key: the entry is replaced at its place by the key as now given
    // and the new value. Absent: appended.
    void Item(const Value& key, Value item);
    // Renames `previous` to `updated` at its place, keeping the item; nothing
    // happens when `previous` is absent; error 457 when `updated` names another
    // entry.
    void Key(const Value& previous, const Value& updated);
    // Error 457 when the key is present.
    void Add(const Value& key, Value item);
    bool Exists(const Value& key) const;
    // Copies of the items and of the keys in insertion order: 0-based arrays,
    // with no elements (upper bound -1) when the dictionary is empty.
    Value Items() const;
    Value keys() const;
    // Error 32811 when the key is absent.
    void Remove(const Value& key);
    // Empties the dictionary; the compare mode and the object list stay.
    void RemoveAll();

    // The key text of a key (error 94 for Null, 13 for arrays).
    // An object not seen before is appended to the object list, so the
    // numbering is kept even by reading members.
    QString KeyText(const Value& key) const;

    // Position access for readers in this code base (0-based, unchecked).
    const Value& KeyAt(std::int32_t i) const { return entries_[static_cast<size_t>(i)].key; }
    const Value& ItemAt(std::int32_t i) const { return entries_[static_cast<size_t>(i)].item; }

    // Appends a text key and its item unless the key is present (then false
    // and nothing changes). The JSON reader's way to add a member.
    bool AddText(const QString& key, Value&& item);

private:
    // What two keys share exactly when their key texts compare equal
    // without regard to case.
    struct Ident {
        std::uint8_t kind = 0;  // 1: text key in mode 0, 2: the folded key text
        QString text;
        bool operator==(const Ident& o) const { return kind == o.kind && text == o.text; }
    };
    struct Entry {
        // Built in its place in the list, each part moved in once.
        Entry(Ident&& i, size_t h, Value&& k, Value&& v)
            : id(std::move(i)), hash(h), key(std::move(k)), item(std::move(v)) {}
        Ident id;
        size_t hash;
        Value key;
        Value item;
    };

    Ident MakeIdent(const Value& key) const;  // raises the conversion error
    static Ident TextIdent(const QString& text);
    static size_t HashOf(const Ident& id);
    // 0-based index of the entry, or -1.
    std::int64_t Find(const Ident& id, size_t hash) const;
    std::int64_t Lookup(const Value& key) const;  // -1 when absent or without key text
    void Append(Ident&& id, size_t hash, Value&& key, Value&& item);
    void RebuildIndex();
    QString ObjectKey(const rt::ObjectRef& o) const;

    std::int32_t compareMode_ = 0;
    std::vector<Entry> entries_;
    // Open-addressed table of entry indexes; unused while the dictionary is
    // small enough to scan.
    std::vector<std::int32_t> index_;
    mutable std::vector<rt::ObjectRef> objects_;
};
