/*
 * Checks an ordered list with optional keys: access by position or key, the error number of each
 * bad call, and keys that stay with their items while others are inserted or removed. Each test
 * fills its own collection and compares the item texts in order, so one comparison covers both
 * content and order.
 */
#include <gtest/gtest.h>

#include "service/foundation/collection.h"
#include "tests/foundation/test_util.h"

using rt::Collection;
using rt::Value;

namespace {

QStringList Texts(const Collection& c) {
    QStringList out;
    for (std::int32_t i = 1; i <= c.Count(); ++i) out << c.At(i).ToText();
    return out;
}

TEST(Collections, PositionsFromOneAndCaseBlindKeys) {
    Collection c;
    c.Add(Value("a"));
    c.Add(Value("b"), Value("Key"));
    c.Add(Value("c"));
    EXPECT_EQ(c.Count(), 3);
    EXPECT_EQ(c.Item(Value(1)).ToText(), QStringLiteral("a"));
    EXPECT_EQ(c.Item(Value(2.5)).ToText(), QStringLiteral("b"));  // positions round halves to even
    EXPECT_EQ(c.Item(Value("KEY")).ToText(), QStringLiteral("b"));
    EXPECT_EQ(c.Item(Value("key")).ToText(), QStringLiteral("b"));
    // HasKey takes a position, not a key; only the second item was added with one.
    EXPECT_TRUE(c.HasKey(2));
    EXPECT_FALSE(c.HasKey(1));

    // The arguments of Add are item, key, before and after, and an empty Value stands for one left
    // out.
    struct Case {
        std::function<void()> fn;
        int error;
        const char* what;
    } cases[] = {
        {[&] { (void)c.Item(Value(0)); }, 9, "position 0"},
        {[&] { (void)c.Item(Value(4)); }, 9, "past the end"},
        {[&] { (void)c.Item(Value("nope")); }, 5, "absent key"},
        {[&] { (void)c.Item(Value::Null()); }, 13, "Null index"},
        {[&] { c.Add(Value("x"), Value("kEy")); }, 457, "duplicate key in other case"},
        {[&] { c.Add(Value("x"), Value(5)); }, 13, "key that is no text"},
        {[&] { c.Add(Value("x"), Value(), Value(1), Value(1)); }, 5, "before and after"},
        {[&] { c.Add(Value("x"), Value(), Value(9)); }, 9, "before out of range"},
        {[&] { c.Remove(Value("zz")); }, 5, "remove absent key"},
        {[&] { c.Remove(Value(-1)); }, 9, "remove bad position"},
    };
    for (const Case& k : cases) EXPECT_EQ(ErrorOf(k.fn), k.error) << k.what;
    EXPECT_EQ(Texts(c), QStringList({"a", "b", "c"}));  // failed calls changed nothing
}

TEST(Collections, InsertBeforeAfterAndRemoveKeepKeysRight) {
    Collection c;
    c.Add(Value("m"), Value("middle"));
    // The place may be a position or a key: f goes before position 1, l after the key "middle" and
    // x before the key "last", which gives f, m, x, l.
    c.Add(Value("f"), Value("first"), Value(1));
    c.Add(Value("l"), Value("last"), Value(), Value("middle"));
    c.Add(Value("x"), Value(), Value("last"));
    EXPECT_EQ(Texts(c), QStringList({"f", "m", "x", "l"}));
    c.Remove(Value("first"));
    EXPECT_EQ(Texts(c), QStringList({"m", "x", "l"}));
    EXPECT_EQ(c.Item(Value("LAST")).ToText(), QStringLiteral("l"));
    EXPECT_EQ(c.Item(Value("middle")).ToText(), QStringLiteral("m"));
    // Position 3 is now l. Removing it by position must drop its key "last" as well.
    c.Remove(Value(3));
    EXPECT_EQ(ErrorOf([&] { (void)c.Item(Value("last")); }), 5);
    c.Add(Value("again"), Value("last"));  // the key is free again
    EXPECT_EQ(c.Item(Value("last")).ToText(), QStringLiteral("again"));
}

}  // namespace
