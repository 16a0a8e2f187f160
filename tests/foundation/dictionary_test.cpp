/*
 * Pins down how a dictionary turns keys into texts, which keys count as the same, and how entries
 * keep their order through adding, assigning, renaming and removing. The key tests run tables of
 * keys in several compare modes, and the member tests check what single calls do to order, count
 * and errors. Item and CompareMode read or set depending on the number of arguments. Errors are
 * compared as numbers through ErrorOf, which gives 0 when nothing was thrown.
 */
#include <gtest/gtest.h>

#include "service/foundation/collection.h"
#include "service/foundation/dictionary.h"
#include "tests/foundation/test_util.h"

using rt::Date;
using rt::Decimal;
using rt::Value;

namespace {

// Lists the keys in the order of their entries, so that tests can compare names and order at once.
QStringList KeyTexts(const Dictionary& d) {
    QStringList out;
    Value keys = d.keys();
    for (std::int32_t i = 0; i <= keys.UBound(); ++i) out << keys.At(i).ToText();
    return out;
}

TEST(DictionaryKeys, KeyTextsOfEveryKind) {
    Dictionary d0, d1, dNeg;
    d1.CompareMode(1);
    dNeg.CompareMode(-1);
    auto o1 = std::make_shared<Dictionary>();
    auto o2 = std::make_shared<rt::Collection>();
    // In mode 0 a text key is followed by two underscores and a mask that keeps a-z and turns the
    // other characters into underscores: "AbC" gives "AbC" + "__" + "_b_". In the other modes the
    // text stays as it is. Numbers and dates have their text written twice around the two
    // underscores, so 5 gives "5__5".
    struct Case {
        Dictionary* d;
        Value key;
        const char* text;
    } cases[] = {
        {&d0, Value(QStringLiteral("AbC")), "AbC___b_"},
        {&d0, Value(QStringLiteral("abc")), "abc__abc"},
        {&d0, Value(QStringLiteral("ABC")), "ABC_____"},
        {&d0, Value(QStringLiteral("a1é")), "a1é__a__"},
        {&d0, Value(QString()), ""},
        {&d1, Value(QStringLiteral("AbC")), "AbC"},
        {&dNeg, Value(QStringLiteral("AbC")), "AbC"},
        {&d0, Value(true), "-1__-1"},
        {&d0, Value(false), "0__0"},
        {&d0, Value(5), "5__5"},
        {&d0, Value(std::int16_t(-3)), "-3__-3"},
        {&d0, Value(5.5), "5.5__5.5"},
        {&d0, Value(Decimal::Parse(u"1.50")), "1.5__1.5"},
        {&d0, Value(Date::FromParts(2024, 1, 5)), "2024/1/5__2024/1/5"},
        {&d0, Value(), "__"},
        {&d0, Value(o1), "__object__1"},
        {&d0, Value(o2), "__object__2"},
        {&d0, Value(o1), "__object__1"},
        {&d1, Value(o2), "__object__1"},  // each dictionary numbers its own objects
    };
    // The order of the cases matters, as asking for the key text of an object gives it the next
    // number in that dictionary. In d0, o1 becomes 1 and o2 becomes 2, and o1 keeps its 1 when
    // asked again.
    for (const Case& c : cases) EXPECT_EQ(c.d->KeyText(c.key), QString::fromUtf8(c.text)) << c.text;
    // Null and arrays have no key text, and each fails with an error number of its own.
    EXPECT_EQ(ErrorOf([&] { (void)d0.KeyText(Value::Null()); }), 94);
    EXPECT_EQ(ErrorOf([&] { (void)d0.KeyText(Value::MakeArray({})); }), 13);
}

// The results follow from comparing key texts without regard to case. In mode 0 "Key" gives
// "Key___ey" and "KEY" gives "KEY_____", so the masks keep them apart, while é and É are both
// masked to an underscore and meet.
TEST(DictionaryKeys, WhichKeysAreTheSameInBothCompareModes) {
    // U+1F600 and U+1F200 share their second UTF-16 unit, DE00, and differ only in the first, D83D
    // against D83C. A comparison that looked at the second unit alone would take them for one key.
    struct Case {
        Value a, b;
        int mode;
        bool same;
        const char* what;
    } cases[] = {
        {Value("Key"), Value("KEY"), 0, false, "A-Z differ from a-z in mode 0"},
        {Value("Key"), Value("KEY"), 1, true, "case-blind in mode 1"},
        {Value("Key"), Value("KEY"), -1, true, "every non-zero mode is case-blind"},
        {Value("Key"), Value("KEY"), 7, true, "mode 7 too"},
        {Value("Key"), Value("Key"), 0, true, "equal texts"},
        {Value(QStringLiteral("é")), Value(QStringLiteral("É")), 0, true, "other letters stay case-blind in mode 0"},
        {Value(QStringLiteral("straße")), Value(QStringLiteral("STRASSE")), 0, false, "different lengths"},
        {Value(QStringLiteral("\u212A")), Value("K"), 0, true, "Kelvin sign folds to k, masked like K"},
        {Value(QStringLiteral("\u212A")), Value("k"), 0, false, "Kelvin sign is no a-z"},
        {Value(QString::fromUtf16(u"\U0001F600")), Value(QString::fromUtf16(u"\U0001F200")), 0, false,
         "characters beyond the BMP are told apart whole"},
        {Value(5), Value("5"), 0, false, "number and text"},
        {Value(5), Value("5"), 1, false, "number and text in mode 1"},
        {Value("5__5"), Value(5), 0, false, "text shaped like a number's key text, mode 0"},
        {Value("5__5"), Value(5), 1, true, "text equal to a number's key text, mode 1"},
        {Value(true), Value(-1), 0, true, "True is -1"},
        {Value(false), Value(0), 0, true, "False is 0"},
        {Value(5), Value(5.0), 0, true, "Long and Double"},
        {Value(5), Value(Decimal::Parse(u"5.00")), 0, true, "Long and Decimal"},
        {Value(""), Value(), 0, false, "empty text and the empty value"},
        {Value(Date{45000}), Value(45000.0), 0, false, "date and double of one serial"},
    };
    // Each case needs a new dictionary, because the mode can only be set while there are no
    // entries. Exists, Add and Count must agree: for the same key Add fails with 457 and the count
    // stays 1.
    for (const Case& c : cases) {
        Dictionary d;
        d.CompareMode(c.mode);
        d.Add(c.a, Value(1));
        EXPECT_EQ(d.Exists(c.b), c.same) << c.what;
        EXPECT_EQ(ErrorOf([&] { d.Add(c.b, Value(2)); }), c.same ? 457 : 0) << c.what;
        EXPECT_EQ(d.Count(), c.same ? 1 : 2) << c.what;
    }
}

TEST(DictionaryKeys, ManyKeysFindTheSameEntriesAsFew) {
    // Past a handful of entries lookups go through a hash index; the answers
    // must not change.
    for (int mode : {0, 1}) {
        Dictionary d;
        d.CompareMode(mode);
        for (int i = 0; i < 200; ++i) d.Add(Value(QStringLiteral("Key%1").arg(i)), Value(i));
        // A number among the text keys. It is found again below through the Double 7.0, which
        // gives the same key text as the Long 7.
        d.Add(Value(7), Value(-7));
        EXPECT_EQ(d.Count(), 201);
        EXPECT_TRUE(d.Exists(Value("Key150")));
        EXPECT_EQ(d.Exists(Value("KEY150")), mode == 1);
        EXPECT_EQ(d.Item(Value(7.0)).ToLong(), -7);
        // Removes Key0, Key2 up to Key198, which is 100 entries and leaves 201 - 100 = 101. The
        // entries behind a removed one move up, Key11 from position 11 to 5, and lookups by key
        // must still reach the right item.
        for (int i = 0; i < 200; i += 2) d.Remove(Value(QStringLiteral("Key%1").arg(i)));
        EXPECT_EQ(d.Count(), 101);
        EXPECT_FALSE(d.Exists(Value("Key10")));
        EXPECT_EQ(d.Item(Value("Key11")).ToLong(), 11);
        // A rename must change the lookup as well as the stored key: the old name is gone, and the
        // new one leads to the same item at the same position.
        d.Key(Value("Key11"), Value("Renamed"));
        EXPECT_FALSE(d.Exists(Value("Key11")));
        EXPECT_EQ(d.KeyAt(5).ToText(), QStringLiteral("Renamed"));  // Key1, Key3 ... Key9 before it
        EXPECT_EQ(d.ItemAt(5).ToLong(), 11);
        EXPECT_EQ(d.Item(Value("Renamed")).ToLong(), 11);
        EXPECT_EQ(ErrorOf([&] { d.Key(Value("Renamed"), Value("Key13")); }), 457);
    }
}

TEST(DictionaryMembers, CaseOfKeysInBothModes) {
    Dictionary d0;
    d0.Add(Value("Key"), Value(1));
    d0.Add(Value("KEY"), Value(2));
    EXPECT_EQ(d0.Count(), 2);
    // The masks of "Key", "KEY" and "key" are "_ey", "___" and "key", so the third spelling
    // matches neither entry.
    EXPECT_FALSE(d0.Exists(Value("key")));

    Dictionary d1;
    d1.CompareMode(1);
    d1.Add(Value("Key"), Value(1));
    EXPECT_EQ(ErrorOf([&] { d1.Add(Value("KEY"), Value(2)); }), 457);
    EXPECT_EQ(d1.Item(Value("KEY")).ToLong(), 1);

    // Assigning through a key of other case replaces the entry at its place
    // and the stored key takes the new case.
    Dictionary d;
    d.CompareMode(1);
    d.Add(Value("first"), Value(0));
    d.Add(Value("Abc"), Value(1));
    d.Add(Value("last"), Value(9));
    d.Item(Value("ABC"), Value(2));
    EXPECT_EQ(d.Count(), 3);
    EXPECT_EQ(KeyTexts(d), QStringList({"first", "ABC", "last"}));
    EXPECT_EQ(d.Item(Value("abc")).ToLong(), 2);
}

TEST(DictionaryMembers, ReadingAbsentKeysAddsNothing) {
    Dictionary d;
    EXPECT_TRUE(d.Item(Value("none")).IsEmpty());
    EXPECT_EQ(d.Count(), 0);
    // With no entries the bounds are 0 and -1, so a loop from the lower to the upper bound does
    // not run at all.
    Value keys = d.keys(), items = d.Items();
    EXPECT_EQ(keys.LBound(), 0);
    EXPECT_EQ(keys.UBound(), -1);
    EXPECT_EQ(items.UBound(), -1);
    d.Item(Value("new"), Value(3));  // assignment of an absent key appends
    EXPECT_EQ(d.Count(), 1);
}

TEST(DictionaryMembers, RemoveRenameAndOrder) {
    Dictionary d;
    d.Add(Value("a"), Value(1));
    d.Add(Value("b"), Value(2));
    d.Add(Value("c"), Value(3));
    // In mode 0 "b" and "B" are different keys, so this is a real rename; the entry keeps its
    // second place and its item.
    d.Key(Value("b"), Value("B"));
    EXPECT_EQ(KeyTexts(d), QStringList({"a", "B", "c"}));
    EXPECT_EQ(d.Item(Value("B")).ToLong(), 2);
    d.Key(Value("zz"), Value("q"));  // absent: nothing happens
    EXPECT_EQ(d.Count(), 3);
    // Renaming to a key that another entry holds is refused, and both entries stay as they were.
    EXPECT_EQ(ErrorOf([&] { d.Key(Value("a"), Value("c")); }), 457);
    EXPECT_EQ(KeyTexts(d), QStringList({"a", "B", "c"}));
    d.Key(Value("a"), Value("a"));  // to itself is no clash
    d.Remove(Value("B"));
    EXPECT_EQ(KeyTexts(d), QStringList({"a", "c"}));
    Value items = d.Items();
    EXPECT_EQ(items.At(0).ToLong(), 1);
    EXPECT_EQ(items.At(1).ToLong(), 3);

    // Caught by hand because ErrorOf gives only the number, while here the description and the
    // source are checked too.
    try {
        d.Remove(Value("B"));
        FAIL() << "no error";
    } catch (const rt::VbError& e) {
        EXPECT_EQ(e.Number(), 32811);
        EXPECT_EQ(e.Description(), QStringLiteral("Application-defined or object-defined error"));
        EXPECT_TRUE(e.Source().isEmpty());
    }
}

TEST(DictionaryMembers, CompareModeOnlyWhileEmpty) {
    Dictionary d;
    d.CompareMode(1);
    d.CompareMode(7);
    EXPECT_EQ(d.CompareMode(), 7);
    d.Add(Value("x"), Value(1));
    // With an entry present, even setting the mode it already has fails with 5.
    EXPECT_EQ(ErrorOf([&] { d.CompareMode(7); }), 5);
    EXPECT_EQ(d.CompareMode(), 7);
    d.RemoveAll();
    EXPECT_EQ(d.Count(), 0);
    EXPECT_EQ(d.CompareMode(), 7);  // RemoveAll keeps the mode
    d.CompareMode(0);
    EXPECT_EQ(d.CompareMode(), 0);
}

TEST(DictionaryMembers, NullKeysFindNothingAndCannotBeStored) {
    Dictionary d;
    d.Add(Value("a"), Value(1));
    // Looking up Null behaves like looking up an absent key, while the calls that would store it
    // fail with 94. Remove reports 32811, as it does for other absent keys.
    EXPECT_FALSE(d.Exists(Value::Null()));
    EXPECT_TRUE(d.Item(Value::Null()).IsEmpty());
    EXPECT_EQ(ErrorOf([&] { d.Add(Value::Null(), Value(1)); }), 94);
    EXPECT_EQ(ErrorOf([&] { d.Item(Value::Null(), Value(1)); }), 94);
    EXPECT_EQ(ErrorOf([&] { d.Key(Value("a"), Value::Null()); }), 94);
    EXPECT_EQ(ErrorOf([&] { d.Remove(Value::Null()); }), 32811);
    EXPECT_EQ(KeyTexts(d), QStringList({"a"}));
}

TEST(DictionaryMembers, EqualValuedKeysOfOtherKindsKeepTheirOwnEntries) {
    // A date and a double of the same serial are different keys that compare
    // equal as values; removing or replacing one must touch only its own entry.
    Dictionary d;
    // The two keys differ in their key texts: the double gives "45000__45000", while a date is
    // written as year/month/day.
    d.Add(Value(45000.0), Value("double"));
    d.Add(Value(Date{45000}), Value("date"));
    d.Item(Value(Date{45000}), Value("date2"));
    EXPECT_EQ(d.ItemAt(0).ToText(), QStringLiteral("double"));
    EXPECT_EQ(d.ItemAt(1).ToText(), QStringLiteral("date2"));
    d.Remove(Value(Date{45000}));
    ASSERT_EQ(d.Count(), 1);
    // The type shows which entry is left, since comparing the keys as values could not tell the
    // two apart.
    EXPECT_EQ(d.KeyAt(0).Type(), rt::VType::Double);
    EXPECT_EQ(d.ItemAt(0).ToText(), QStringLiteral("double"));
}

TEST(DictionaryMembers, ObjectsAreKeysAndItemsByReference) {
    Dictionary d;
    auto a = std::make_shared<Dictionary>();
    auto b = std::make_shared<Dictionary>();
    d.Add(Value(a), Value(b));
    EXPECT_TRUE(d.Exists(Value(a)));
    EXPECT_FALSE(d.Exists(Value(b)));
    EXPECT_EQ(d.Item(Value(a)).As<Dictionary>(), b);  // the same object, not a copy
    b->Add(Value("inner"), Value(1));
    EXPECT_EQ(d.Item(Value(a)).As<Dictionary>()->Count(), 1);
    d.RemoveAll();
    // Exists gave b the number 2 although it was never stored as a key. It is asked for first
    // here: had RemoveAll emptied the object list, b would now get 1.
    EXPECT_EQ(d.KeyText(Value(b)), QStringLiteral("__object__2"));  // the object list stays
    EXPECT_EQ(d.KeyText(Value(a)), QStringLiteral("__object__1"));
}

TEST(DictionaryMembers, DescriptionsOfTheMembers) {
    struct Case {
        const char* member;
        const char* text;
    } cases[] = {
        {"CompareMode", "Set or get the string comparison method."},
        {"Count", "Get the number of items in the dictionary."},
        {"Item", "Set or get the item for a given key."},
        {"Key", "Change a key to a different key."},
        {"Add", "Add a new key and item to the dictionary."},
        {"Exists", "Determine if a given key is in the dictionary."},
        {"Items", "Get an array containing all items in the dictionary."},
        {"keys", "Get an array containing all keys in the dictionary."},
        {"Remove", "Remove a given key from the dictionary."},
        {"RemoveAll", "Remove all information from the dictionary."},
        {"Keys", ""},
    };
    // The texts are compared word for word, so a changed word or full stop fails the test. No
    // dictionary is needed, as Description is called on the class itself.
    for (const Case& c : cases)
        EXPECT_EQ(Dictionary::Description(QString::fromLatin1(c.member)), QString::fromLatin1(c.text)) << c.member;
}

}  // namespace
