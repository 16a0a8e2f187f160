#include <gtest/gtest.h>

#include "platform/core/codec.h"

using namespace plat;

TEST(Codec, Cp936RoundTripsChineseAndAscii) {
    struct Case { const char* utf8; QByteArray gbk; } cases[] = {
        {"abc", "abc"},
        {"\xE7\xA8\x8B\xE5\xBA\x8F\xE7\x89\x88\xE6\x9C\xAC:", "\xB3\xCC\xD0\xF2\xB0\xE6\xB1\xBE:"},  // 程序版本:
        {"", ""},
    };
    for (auto& c : cases) {
        QString s = QString::fromUtf8(c.utf8);
        EXPECT_EQ(ToAnsi(s), c.gbk) << c.utf8;
        EXPECT_EQ(FromAnsi(c.gbk), s) << c.utf8;
    }
}

TEST(Codec, UnmappedCharactersBecomeQuestionMarks) {
    EXPECT_EQ(ToAnsi(QString::fromUtf8("a\xF0\x9F\x98\x80" "b")), QByteArray("a??b"));  // emoji: two units
    EXPECT_EQ(FromAnsi(QByteArray("a\xFF" "b")), QString("a?b"));
    EXPECT_EQ(FromAnsi(QByteArray("ab\xB3")), QString("ab?"));  // cut double-byte char
}

TEST(Codec, TextsLongerThanOneConversionBufferConvertWhole) {
    // Beyond a few thousand bytes the conversion runs in more than one step.
    QString text;
    QByteArray gbk;
    for (int i = 0; i < 3000; ++i) {
        text += QString::fromUtf8(i % 3 ? "\xE7\xA8\x8B" : "a");  // 程 or a
        gbk += i % 3 ? QByteArray("\xB3\xCC") : QByteArray("a");
    }
    EXPECT_EQ(ToAnsi(text), gbk);
    EXPECT_EQ(FromAnsi(gbk), text);
}
