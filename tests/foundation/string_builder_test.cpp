/*
 * Checks a text buffer whose capacity grows in whole chunks, and the operations that append,
 * insert, remove, search and shrink. Length counts the characters in use and Capacity the room
 * held, and much of the testing concerns when the two may drift apart. Removing text leaves the
 * capacity alone; giving memory back takes HeapMinimize, Clear or an empty TheString.
 */
#include <gtest/gtest.h>

#include "service/foundation/string_builder.h"
#include "tests/foundation/test_util.h"

namespace {

TEST(StringBuilder, NewBuilderAndChunkGrowth) {
    cStringBuilder sb;
    EXPECT_EQ(sb.Length(), 0);
    EXPECT_EQ(sb.Capacity(), 0);
    EXPECT_EQ(sb.ChunkSize(), 8192);
    EXPECT_TRUE(sb.Tostring().isEmpty());

    sb.Append(QStringLiteral("x"));
    EXPECT_EQ(sb.Capacity(), 8192);
    cStringBuilder big;
    big.Append(QString(8193, u'y'));
    EXPECT_EQ(big.Capacity(), 16384);  // two whole chunks at once
    EXPECT_EQ(big.Length(), 8193);

    cStringBuilder small;
    small.ChunkSize(10);
    EXPECT_EQ(small.ChunkSize(), 10);
    small.Append(QString(25, u'z'));
    // 25 characters need three chunks of 10. Five more fill the 30 exactly without growth, and the
    // 31st character brings the fourth chunk.
    EXPECT_EQ(small.Capacity(), 30);
    small.Append(QString(5, u'z'));
    EXPECT_EQ(small.Capacity(), 30);
    small.Append(QStringLiteral("!"));
    EXPECT_EQ(small.Capacity(), 40);
    EXPECT_EQ(small.Tostring(), QString(30, u'z') + u'!');
    EXPECT_EQ(ErrorOf([&] { small.ChunkSize(0); }), 5);
    // The refused size of 0 leaves the earlier setting in force.
    EXPECT_EQ(small.ChunkSize(), 10);
}

TEST(StringBuilder, AppendsBuildTheTextPieceByPiece) {
    cStringBuilder sb;
    QString expected;
    for (int i = 0; i < 20000; ++i) {
        const QString piece = QString::number(i) + (i % 7 == 0 ? QStringLiteral("中") : QString());
        sb.Append(piece);
        expected += piece;
    }
    EXPECT_EQ(sb.Tostring(), expected);
    EXPECT_EQ(sb.Capacity() % 8192, 0);
    // The spare room stays below one chunk, so appending takes no more chunks than the text needs.
    EXPECT_LT(sb.Capacity() - sb.Length(), 8192);

    cStringBuilder nl;
    nl.AppendNL(QStringLiteral("a"));
    EXPECT_EQ(nl.Length(), 3);
    EXPECT_EQ(nl.Tostring(), QStringLiteral("a\r\n"));
    nl.AppendByVal(QStringLiteral("b"));
    EXPECT_EQ(nl.Tostring(), QStringLiteral("a\r\nb"));
}

TEST(StringBuilder, InsertAndRemove) {
    cStringBuilder sb;
    sb.Append(QStringLiteral("world"));
    sb.Insert(0, QStringLiteral("hello "));
    sb.Insert(sb.Length(), QStringLiteral("!"));  // at the end: as Append
    sb.InsertByVal(5, QStringLiteral(","));
    EXPECT_EQ(sb.Tostring(), QStringLiteral("hello, world!"));

    struct Case {
        // The calls run in the loop below, so Length() is read then: for 13 characters Remove(12,
        // 2) would need a 14th.
        std::function<void()> fn;
        const char* what;
    } bad[] = {
        {[&] { sb.Insert(-1, QStringLiteral("x")); }, "insert before 0"},
        {[&] { sb.Insert(sb.Length() + 1, QStringLiteral("x")); }, "insert past the end"},
        {[&] { sb.Remove(-1, 1); }, "remove from -1"},
        {[&] { sb.Remove(0, -1); }, "negative count"},
        {[&] { sb.Remove(sb.Length() - 1, 2); }, "runs past the end"},
    };
    for (const Case& c : bad) EXPECT_EQ(ErrorOf(c.fn), 9) << c.what;
    // A refused call must leave the text untouched, not half changed.
    EXPECT_EQ(sb.Tostring(), QStringLiteral("hello, world!"));

    // A count of 0 is valid and changes nothing, unlike a negative one.
    sb.Remove(3, 0);
    EXPECT_EQ(sb.Tostring(), QStringLiteral("hello, world!"));
    sb.Remove(5, 7);
    EXPECT_EQ(sb.Tostring(), QStringLiteral("hello!"));
    const int capacity = sb.Capacity();
    sb.Remove(0, sb.Length());
    EXPECT_EQ(sb.Length(), 0);
    EXPECT_EQ(sb.Capacity(), capacity);
}

TEST(StringBuilder, TheStringClearAndHeapMinimize) {
    cStringBuilder sb;
    sb.TheString(QString(20000, u'a'));
    // 20000 characters round up to three chunks of 8192.
    EXPECT_EQ(sb.Capacity(), 24576);
    sb.TheString(QStringLiteral("short"));
    EXPECT_EQ(sb.Tostring(), QStringLiteral("short"));
    EXPECT_EQ(sb.Capacity(), 24576);  // never reduced here
    // An empty text frees the buffer, whereas a short one keeps it.
    sb.TheString(QString());
    EXPECT_EQ(sb.Length(), 0);
    EXPECT_EQ(sb.Capacity(), 0);

    sb.Append(QString(40000, u'b'));
    sb.Remove(10, 39980);
    sb.HeapMinimize();
    EXPECT_EQ(sb.Tostring(), QString(20, u'b'));
    EXPECT_LE(sb.Capacity() - sb.Length(), sb.ChunkSize());
    EXPECT_EQ(sb.Capacity() % sb.ChunkSize(), 0);
    // 40000 characters took five chunks; the 20 that remain need one.
    EXPECT_EQ(sb.Capacity(), 8192);
    sb.HeapMinimize();  // nothing more to give back
    EXPECT_EQ(sb.Capacity(), 8192);
    // Free capacity of exactly two chunks gives one back and keeps one;
    // exactly one chunk free is kept.
    cStringBuilder small;
    small.ChunkSize(10);
    small.Append(QString(25, u's'));
    small.Remove(10, 15);
    ASSERT_EQ(small.Capacity(), 30);
    small.HeapMinimize();
    EXPECT_EQ(small.Capacity(), 20);
    small.HeapMinimize();
    EXPECT_EQ(small.Capacity(), 20);
    EXPECT_EQ(small.Tostring(), QString(10, u's'));
    sb.Clear();
    EXPECT_EQ(sb.Capacity(), 0);
    EXPECT_TRUE(sb.Tostring().isEmpty());
}

TEST(StringBuilder, FindOnlyInTheUsedText) {
    cStringBuilder sb;
    sb.Append(QStringLiteral("abcdef"));
    sb.Remove(3, 3);  // "def" stays behind in the buffer
    struct Case {
        const char* needle;
        // Positions count from 1, and 0 as a result means not found. A start below 1 acts as 1,
        // and compare 1 ignores case.
        int start, compare, expected;
    } cases[] = {
        {"c", 1, 0, 3}, {"C", 1, 0, 0}, {"C", 1, 1, 3}, {"a", 0, 0, 1},   {"a", -5, 0, 1},
        {"a", 2, 0, 0}, {"def", 1, 0, 0}, {"cd", 1, 0, 0}, {"bc", 2, 0, 2}, {"x", 1, 0, 0},
    };
    // The match for "bc" from 2 is reported as 2, counted from the beginning of the text and not
    // from the start position. "cd" must fail because its d lies past the used length.
    for (const Case& c : cases)
        EXPECT_EQ(sb.Find(QString::fromLatin1(c.needle), c.start, c.compare), c.expected)
            << c.needle << " from " << c.start;
}

}  // namespace
