/*
 * Keeps entries in insertion order in a vector and finds them by an identity derived from the key,
 * so that keys with equal key texts meet in one entry. Members first turn the key into an Ident,
 * then call Find, which scans a small list and probes a hash table of positions once the list
 * outgrows the limit. New entries go in through Append, which also builds or extends that table.
 * Whatever moves entries or changes an identity has to rebuild the table, since it stores bare
 * positions.
 */
#include "service/foundation/dictionary.h"

#include <QHash>

using rt::Value;
using rt::VType;

namespace {

constexpr size_t kScanLimit = 8;  // entries up to which lookups scan instead of hashing

bool IsLowerAZ(char32_t c) { return c >= 'a' && c <= 'z'; }

}  // namespace

QString Dictionary::Description(const QString& member) {
    static const QHash<QString, QString> texts = {
        {QStringLiteral("CompareMode"), QStringLiteral("Set or get the string comparison method.")},
        {QStringLiteral("Count"), QStringLiteral("Get the number of items in the dictionary.")},
        {QStringLiteral("Item"), QStringLiteral("Set or get the item for a given key.")},
        {QStringLiteral("Key"), QStringLiteral("Change a key to a different key.")},
        {QStringLiteral("Add"), QStringLiteral("Add a new key and item to the dictionary.")},
        {QStringLiteral("Exists"), QStringLiteral("Determine if a given key is in the dictionary.")},
        {QStringLiteral("Items"), QStringLiteral("Get an array containing all items in the dictionary.")},
        {QStringLiteral("keys"), QStringLiteral("Get an array containing all keys in the dictionary.")},
        {QStringLiteral("Remove"), QStringLiteral("Remove a given key from the dictionary.")},
        {QStringLiteral("RemoveAll"), QStringLiteral("Remove all information from the dictionary.")},
    };
    return texts.value(member);
}

void Dictionary::CompareMode(std::int32_t value) {
    // Stored identities were built under the mode in force when their keys came in, so a change
    // with entries present would leave them out of reach of new lookups.
    if (Count() > 0) rt::Raise(rt::ErrInvalidArgument);
    compareMode_ = value;
}

QString Dictionary::ObjectKey(const rt::ObjectRef& o) const {
    // A linear search gives the object its lasting number: the third distinct object seen gets
    // "__object__3". Nothing is ever taken out of this list, because a shift would renumber
    // objects whose key texts are already stored.
    size_t i = 0;
    while (i < objects_.size() && objects_[i] != o) ++i;
    if (i == objects_.size()) objects_.push_back(o);
    return QStringLiteral("__object__") + QString::number(i + 1);
}

QString Dictionary::KeyText(const Value& key) const {
    switch (key.Type()) {
    case VType::Object: return ObjectKey(key.ObjectRefValue());
    case VType::Boolean: return key.BoolRef() ? QStringLiteral("-1__-1") : QStringLiteral("0__0");
    case VType::String: {
        const QString& s = key.StringRef();
        if (compareMode_ != 0 || s.isEmpty()) return s;
        // For "aBc" the mask is "a_c" and the result "aBc__a_c"; "ABC" gives "ABC" and five
        // underscores, so the two still differ after case folding.
        QString mask(s.size(), u'_');
        for (qsizetype i = 0; i < s.size(); ++i)
            if (IsLowerAZ(s[i].unicode())) mask[i] = s[i];
        return s + QStringLiteral("__") + mask;
    }
    default: {
        const QString t = key.ToText();
        return t + QStringLiteral("__") + t;
    }
    }
}

// In mode 0 two text keys have key texts that compare equal without regard
// to case exactly when, character by character, their case folds are equal
// and either both or neither are one of a-z. Mapping a-z to themselves and
// every other character to its fold (A-Z where the fold is a-z) gives a form
// that is equal exactly then; for ASCII text it is the text itself. No key
// of another kind has a key text equal to a mode-0 text key's, so the two
// kinds of identity never need comparing with each other.
Dictionary::Ident Dictionary::TextIdent(const QString& text) {
    const char16_t* p = reinterpret_cast<const char16_t*>(text.constData());
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n && p[i] < 0x80) ++i;
    if (i == n) return Ident{1, text};
    QString out;
    out.reserve(n);
    out.append(text.constData(), i);
    while (i < n) {
        char32_t c = p[i++];
        // Folding works on whole code points, so a valid surrogate pair is joined first; a lone
        // surrogate goes through as a single unit.
        if (QChar::isHighSurrogate(c) && i < n && QChar::isLowSurrogate(p[i])) c = QChar::surrogateToUcs4(c, p[i++]);
        char32_t f = IsLowerAZ(c) ? c : QChar::toCaseFolded(c);
        // A character outside a-z that folds into a-z is moved to A-Z: the Kelvin sign U+212A
        // folds to "k" and becomes "K", equal to a key "K" but not to "k".
        if (!IsLowerAZ(c) && IsLowerAZ(f)) f -= 32;
        if (QChar::requiresSurrogates(f)) {
            out.append(QChar(QChar::highSurrogate(f)));
            out.append(QChar(QChar::lowSurrogate(f)));
        } else {
            out.append(QChar(static_cast<char16_t>(f)));
        }
    }
    return Ident{1, std::move(out)};
}

Dictionary::Ident Dictionary::MakeIdent(const Value& key) const {
    if (key.IsString() && compareMode_ == 0) return TextIdent(key.StringRef());
    return Ident{2, KeyText(key).toCaseFolded()};
}

size_t Dictionary::HashOf(const Ident& id) { return qHash(id.text) ^ id.kind; }

// The hash is ignored while there is no table, so callers may pass 0 then. With a table, probing
// runs from the hash's slot to the first -1, and it ends because Append and RebuildIndex keep at
// least half of the slots empty.
std::int64_t Dictionary::Find(const Ident& id, size_t hash) const {
    if (index_.empty()) {
        for (size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].id == id) return static_cast<std::int64_t>(i);
        return -1;
    }
    const size_t mask = index_.size() - 1;
    for (size_t s = hash & mask;; s = (s + 1) & mask) {
        const std::int32_t e = index_[s];
        if (e < 0) return -1;
        const Entry& en = entries_[static_cast<size_t>(e)];
        if (en.hash == hash && en.id == id) return e;
    }
}

// Up to eight entries leave the table empty, which is the signal for Find to scan. Above that the
// capacity is a power of two at least twice the entry count, so a mask can replace the modulo: 9
// entries need 18 slots and get 32.
void Dictionary::RebuildIndex() {
    index_.clear();
    if (entries_.size() <= kScanLimit) return;
    size_t cap = 16;
    while (cap < entries_.size() * 2) cap *= 2;
    index_.assign(cap, -1);
    const size_t mask = cap - 1;
    for (size_t i = 0; i < entries_.size(); ++i) {
        Entry& en = entries_[i];
        // Hashes are computed afresh because entries added during the scan phase may carry the
        // placeholder 0 from AddText.
        en.hash = HashOf(en.id);
        size_t s = en.hash & mask;
        while (index_[s] >= 0) s = (s + 1) & mask;
        index_[s] = static_cast<std::int32_t>(i);
    }
}

void Dictionary::Append(Ident&& id, size_t hash, Value&& key, Value&& item) {
    if (entries_.empty()) entries_.reserve(4);
    entries_.emplace_back(std::move(id), hash, std::move(key), std::move(item));
    if (index_.empty()) {
        if (entries_.size() > kScanLimit) RebuildIndex();
        return;
    }
    // The new entry is already counted, so with 32 slots the 17th entry triggers growth to 64; the
    // rebuild places it too.
    if (entries_.size() * 2 > index_.size()) {
        RebuildIndex();
        return;
    }
    const size_t mask = index_.size() - 1;
    size_t s = hash & mask;
    while (index_[s] >= 0) s = (s + 1) & mask;
    index_[s] = static_cast<std::int32_t>(entries_.size() - 1);
}

// A conversion error means "not found" here, so the reading members and Remove treat a Null key as
// absent, whereas Add and the storing Item call MakeIdent directly and let the error out.
std::int64_t Dictionary::Lookup(const Value& key) const {
    try {
        Ident id = MakeIdent(key);
        const size_t h = index_.empty() ? 0 : HashOf(id);
        return Find(id, h);
    } catch (const rt::VbError&) {
        return -1;
    }
}

Value Dictionary::Item(const Value& key) const {
    const std::int64_t i = Lookup(key);
    return i < 0 ? Value() : entries_[static_cast<size_t>(i)].item;
}

void Dictionary::Item(const Value& key, Value item) {
    Ident id = MakeIdent(key);
    const size_t h = HashOf(id);
    const std::int64_t i = Find(id, h);
    if (i >= 0) {
        Entry& en = entries_[static_cast<size_t>(i)];
        en.key = key;
        en.item = std::move(item);
        return;
    }
    Append(std::move(id), h, Value(key), std::move(item));
}

void Dictionary::Key(const Value& previous, const Value& updated) {
    const std::int64_t i = Lookup(previous);
    if (i < 0) return;
    // Conversion and the duplicate check come before the first write, so a failure leaves the
    // entry as it was. Finding the same entry (j == i) is allowed, which lets a key change its
    // letter case in a mode other than 0.
    Ident id = MakeIdent(updated);
    const size_t h = HashOf(id);
    const std::int64_t j = Find(id, h);
    if (j >= 0 && j != i) rt::Raise(rt::ErrDuplicateKey);
    Entry& en = entries_[static_cast<size_t>(i)];
    en.id = std::move(id);
    en.hash = h;
    en.key = updated;
    if (!index_.empty()) RebuildIndex();
}

void Dictionary::Add(const Value& key, Value item) {
    Ident id = MakeIdent(key);
    const size_t h = HashOf(id);
    if (Find(id, h) >= 0) rt::Raise(rt::ErrDuplicateKey);
    Append(std::move(id), h, Value(key), std::move(item));
}

bool Dictionary::AddText(const QString& key, Value&& item) {
    Ident id = compareMode_ == 0 ? TextIdent(key) : Ident{2, key.toCaseFolded()};
    const size_t h = index_.empty() && entries_.size() < kScanLimit ? 0 : HashOf(id);
    if (Find(id, h) >= 0) return false;
    Append(std::move(id), h, Value(key), std::move(item));
    return true;
}

bool Dictionary::Exists(const Value& key) const { return Lookup(key) >= 0; }

Value Dictionary::Items() const {
    std::vector<Value> v;
    v.reserve(entries_.size());
    for (const Entry& e : entries_) v.push_back(e.item);
    return Value::MakeArray(std::move(v));
}

Value Dictionary::keys() const {
    std::vector<Value> v;
    v.reserve(entries_.size());
    for (const Entry& e : entries_) v.push_back(e.key);
    return Value::MakeArray(std::move(v));
}

void Dictionary::Remove(const Value& key) {
    const std::int64_t i = Lookup(key);
    if (i < 0) throw rt::VbError(rt::ErrAbsentKey);
    // Erasing shifts the later entries down by one, which makes their positions in the table
    // stale; dropping to eight entries also returns to scanning.
    entries_.erase(entries_.begin() + i);
    RebuildIndex();
}

void Dictionary::RemoveAll() {
    entries_.clear();
    index_.clear();
}
