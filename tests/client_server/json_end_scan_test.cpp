// The scan that tells whether a waiting line can be one whole JSON object or
// array, held against Qt's own parse of every prefix.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonParseError>

#include "service/client_server/json_end_scan.h"

namespace {

using V = JsonEndScan::Verdict;

bool Parses(const QByteArray& text) {
    QJsonParseError err{};
    QJsonDocument::fromJson(text.trimmed(), &err);
    return err.error == QJsonParseError::NoError;
}

const char* Name(V v) { return v == V::Open ? "open" : v == V::Whole ? "whole" : "never"; }

TEST(JsonEndScan, TellsWhetherATextCanBeWholeByteByByteAsQtParsesIt) {
    const QByteArray bom = "\xEF\xBB\xBF";
    struct Case {
        QByteArray text;
        V verdict;
    } cases[] = {
        {"", V::Open},
        {" \t\r\n\v\f", V::Open},
        {R"({"t":3})", V::Whole},
        {" [1,[2,{\"a\":[]}]]\r \v\f\t", V::Whole},
        {R"({"a":"}]"})", V::Whole},               // brackets inside a string
        {R"({"a":"\"}"})", V::Whole},              // an escaped quote
        {R"({"a":"\\"})", V::Whole},               // an escaped backslash ends before the quote
        {R"({"a":"\\\"}"})", V::Whole},
        {"{\"a\":\"\\u007d\"}", V::Whole},
        {R"({"a":"}"}  x)", V::Never},             // more than blanks after it
        {"{}{}", V::Never},
        {QByteArray("[1]\0", 4), V::Never},
        {R"("text")", V::Never},                   // no object or array
        {"12", V::Never},
        {"true", V::Never},
        {R"({"a":"b)", V::Open},
        {R"({"a":"b\")", V::Open},
        {"[[[", V::Open},
        {bom + "{}", V::Whole},
        {" " + bom + " \r\n{}", V::Whole},
        {bom + bom + "{}", V::Never},
        {"\xEF\xBB{}", V::Never},
        {"\xEF\xBB\xBE{}", V::Never},              // no mark after all
        {"{x]", V::Whole},                         // balanced, but a parse refuses it
    };
    for (const Case& c : cases) {
        JsonEndScan whole;
        whole.Feed(c.text);
        EXPECT_EQ(whole.Seen(), c.verdict) << c.text.toStdString() << ": " << Name(whole.Seen());
        // Byte by byte: every prefix Qt parses is called whole, every prefix
        // called never stays never, and the end is the same as in one piece.
        JsonEndScan bytes;
        bool never = false;
        for (qsizetype n = 0; n < c.text.size(); ++n) {
            bytes.Feed(c.text.constData() + n, 1);
            const QByteArray prefix = c.text.left(n + 1);
            if (Parses(prefix)) {
                EXPECT_EQ(bytes.Seen(), V::Whole) << prefix.toStdString();
            }
            if (never) {
                EXPECT_EQ(bytes.Seen(), V::Never) << prefix.toStdString();
            }
            never = bytes.Seen() == V::Never;
        }
        EXPECT_EQ(bytes.Seen(), c.verdict) << c.text.toStdString() << " byte by byte";
    }
}

}  // namespace
