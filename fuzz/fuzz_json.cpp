// Fuzz target of JSON::ParseJson: any text must parse without a crash, a
// hang or a sanitizer report, with a bounded error text, a tree no deeper
// than the limit, and dictionaries whose every key finds its own entry.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <QSet>

#include "service/foundation/json.h"

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_json: %s\n", what);
        std::abort();
    }
}

void Touch(const rt::Value& v) {
    // Every conversion either gives a result or raises a numbered error.
    auto trap = [](auto fn) {
        try {
            fn();
        } catch (const rt::VbError& e) {
            Check(e.Number() == 5 || e.Number() == 6 || e.Number() == 13 || e.Number() == 94, "unexpected error number");
        }
    };
    trap([&] { (void)v.ToText(); });
    trap([&] { (void)v.ToLong(); });
    trap([&] { (void)v.ToDouble(); });
    trap([&] { (void)v.ToBoolean(); });
    trap([&] { (void)v.ToDecimal(); });
}

// The conversions of a value depend on its kind and contents alone, so a
// text or a Null identical to one touched before in the same tree gives the
// same results and is not touched again: most of their conversions raise,
// each raise costs dearly under the sanitizers, and a deep tree holds the
// same texts on every level.
class Touched {
public:
    // False when an identical value was touched already.
    bool First(const rt::Value& v) {
        if (v.IsString()) return !texts_.contains(v.StringRef()) && (texts_.insert(v.StringRef()), true);
        if (v.IsNull()) return !std::exchange(null_, true);
        return true;
    }

private:
    QSet<QString> texts_;
    bool null_ = false;
};

void Walk(const rt::ObjectRef& root) {
    // The tree stays whole while it is walked: its objects are visited
    // through plain pointers, with no count of references kept.
    struct Item {
        const rt::Object* o;
        int depth;
    };
    Touched touched;
    std::vector<Item> stack{{root.get(), 1}};
    while (!stack.empty()) {
        const Item it = stack.back();
        stack.pop_back();
        Check(it.depth <= JSON::kMaxDepth, "tree deeper than the limit");
        auto visit = [&](const rt::Value& v) {
            if (v.IsObject()) {
                Check(v.ObjectRefValue() != nullptr, "nested Nothing");
                stack.push_back({v.ObjectRefValue().get(), it.depth + 1});
            } else if (touched.First(v)) {
                Touch(v);
            }
        };
        if (auto d = dynamic_cast<const Dictionary*>(it.o)) {
            for (std::int32_t i = 0; i < d->Count(); ++i) {
                const rt::Value& key = d->KeyAt(i);
                Check(key.IsString(), "member key that is no text");
                Check(d->Exists(key), "a key does not find its entry");
                Check(Identical(d->Item(key), d->ItemAt(i)), "a key finds another entry");
                visit(d->ItemAt(i));
            }
        } else if (auto c = dynamic_cast<const rt::Collection*>(it.o)) {
            for (std::int32_t i = 1; i <= c->Count(); ++i) visit(c->At(i));
        } else {
            Check(false, "object that is neither Dictionary nor Collection");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size > 100000) return 0;
    QString text;
    if (size > 0 && data[0] == 0xFF) {
        // Raw UTF-16 code units, to reach lone surrogates and any character.
        const size_t units = (size - 1) / 2;
        text.resize(static_cast<qsizetype>(units));
        std::memcpy(text.data(), data + 1, units * 2);
    } else {
        text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    }
    const rt::ObjectRef root = JSON::ParseJson(text);
    const QString errors = JSON::GetJsonErrors();
    // Every message quotes at most 100 characters; there is at most one per
    // character read plus one per level that ends early.
    Check(errors.size() <= 400 * (text.size() + 2), "error text out of bounds");
    if (!root) Check(errors == QStringLiteral("Invalid JSON"), "no object without \"Invalid JSON\"");
    else Walk(root);
    // The reader keeps no state between calls but its error text.
    const rt::ObjectRef again = JSON::ParseJson(text);
    Check(JSON::GetJsonErrors() == errors, "second reading gives other errors");
    Check((again == nullptr) == (root == nullptr), "second reading gives another result");
    // The error text outlives the call; an empty one leaves nothing behind,
    // so that no input looks like a leak to the fuzzer's per-input check.
    (void)JSON::ParseJson(QStringLiteral("{}"));
    return 0;
}
