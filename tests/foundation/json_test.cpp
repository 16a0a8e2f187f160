/*
 * Pins down how a lenient JSON parser turns text into a tree of dictionaries, collections and
 * values, and which messages it leaves for bad input. Most cases go through ParseDump, which
 * parses a text and prints the tree in a compact form that a table can hold. The messages are read
 * separately with GetJsonErrors, which speaks of the latest parse, so a test must ask for them
 * before it parses again.
 */
#include <gtest/gtest.h>

#include "service/foundation/json.h"
#include "tests/foundation/test_util.h"

using rt::Collection;
using rt::Value;
using rt::VType;

namespace {

// A wrong or missing root is reported as a failure, and an empty dictionary is returned so that
// the caller can go on without a null check.
std::shared_ptr<Dictionary> Obj(const QString& text) {
    auto d = std::dynamic_pointer_cast<Dictionary>(JSON::ParseJson(text));
    EXPECT_TRUE(d) << text.toStdString();
    return d ? d : std::make_shared<Dictionary>();
}

// Same fallback as Obj, for a root that is an array.
std::shared_ptr<Collection> Arr(const QString& text) {
    auto c = std::dynamic_pointer_cast<Collection>(JSON::ParseJson(text));
    EXPECT_TRUE(c) << text.toStdString();
    return c ? c : std::make_shared<Collection>();
}

// A compact text of a parsed tree: objects {k=v;...}, arrays [v,...],
// texts in quotes, numbers with their kind's initial (D decimal), B, N, E.
QString Dump(const Value& v) {
    switch (v.Type()) {
    case VType::Empty: return QStringLiteral("E");
    case VType::Null: return QStringLiteral("N");
    case VType::Boolean: return v.BoolRef() ? QStringLiteral("B:T") : QStringLiteral("B:F");
    case VType::Decimal: return QStringLiteral("D:") + v.ToText();
    case VType::String: return u'"' + v.StringRef() + u'"';
    case VType::Object: {
        // A null object must be caught before the casts below; this is how a refused text such as
        // "5" appears in the dumps.
        if (!v.ObjectRefValue()) return QStringLiteral("?Nothing");
        if (auto d = v.As<Dictionary>()) {
            QString s = QStringLiteral("{");
            // Dictionary positions count from 0, while the collection items below count from 1.
            for (int i = 0; i < d->Count(); ++i) s += d->KeyAt(i).ToText() + u'=' + Dump(d->ItemAt(i)) + u';';
            return s + u'}';
        }
        if (auto c = v.As<Collection>()) {
            QString s = QStringLiteral("[");
            for (int i = 1; i <= c->Count(); ++i) s += Dump(c->At(i)) + u',';
            return s + u']';
        }
        return QStringLiteral("?object");
    }
    // The parser is expected to yield none of the other kinds; the question mark and type name
    // make the comparison fail and tell which kind came.
    default: return QStringLiteral("?") + v.TypeName();
    }
}

// Parses exactly once, so GetJsonErrors afterwards still holds the messages for this text.
QString ParseDump(const QString& text) { return Dump(Value(JSON::ParseJson(text))); }

TEST(JsonParse, TreesOfValidAndLenientInput) {
    struct Case {
        const char* in;
        const char* tree;
    } cases[] = {
        {"{}", "{}"},
        {"[]", "[]"},
        {R"({a:1 'b':2})", "{a=D:1;b=D:2;}"},
        {R"({"a":1,"A":2})", "{a=D:1;A=D:2;}"},
        {R"({"t":4,"r":"makeCall","b":{"to":"10086","cid":"x1"},"i":17})",
         R"({t=D:4;r="makeCall";b={to="10086";cid="x1";};i=D:17;})"},
        {R"({"a":{"b":[1,"x",{"c":null}],"d":true,"e":false}})", R"({a={b=[D:1,"x",{c=N;},];d=B:T;e=B:F;};})"},
        {"{/* block */ \"a\":1, // line\r\n \"b\":2}", "{a=D:1;b=D:2;}"},
        {"({\"a\":1})", "{a=D:1;}"},
        {"\t\r\n {\"a\" :\t1 }", "{a=D:1;}"},
        {"{ a b : 1}", "{ab=D:1;}"},
        {R"({'a':'it\'s', "b":'say "hi"'})", R"({a="it's";b="say "hi"";})"},
        {R"({"a":"\u00e9\q\"\\\/\'\n"})", "{a=\"\u00e9q\"\\/'\n\";}"},
        {R"({"a":"\u41xy!"})", "{a=\"A!\";}"},
        {R"(["\u0041BC","\u00E9f"])", "[\"ABC\",\"\u00e9f\",]"},  // four digits at most
        {R"(["\u006f\u006F\u002a\u002A\u0039"])", "[\"oo**9\",]"},
        {R"(["\b\f\r\t"])", "[\"\b\f\r\t\",]"},
        {R"({"n":[1.50,-0.5,1e2,1E-2,12345678901234567890123,-0]})",
         "{n=[D:1.5,D:-0.5,D:100,D:0.01,D:12345678901234567890123,D:0,];}"},
        {"{}trailing text is not read", "{}"},
        {R"({"k":"v" "k2":"v2"})", R"({k="v";k2="v2";})"},
        {R"({"k:x":1})", "{k:x=D:1;}"},
        // keys have no escapes: a backslash and what follows it stay in the key
        {R"({"a\nb":1,"c\u00e9":2,"d\\":3})", R"({a\nb=D:1;c\u00e9=D:2;d\\=D:3;})"},
        // blanks are dropped from quoted keys too, and a quote inside a bare key
        // only opens a quoted part
        {"{\"a b\t\r\nc\":1, 'd e':2, f\"g\":3}", "{abc=D:1;de=D:2;fg=D:3;}"},
        {R"({"a":True})", "{}"},
        {R"(["x",'y',"",''])", R"(["x","y","","",])"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseDump(QString::fromUtf8(c.in)), QString::fromUtf8(c.tree)) << c.in;
    }
    // Some rows above leave messages on purpose, so a clean text is parsed before the error text
    // is expected to be empty.
    Obj(QStringLiteral("{\"a\":1}"));
    EXPECT_TRUE(JSON::GetJsonErrors().isEmpty());
}

TEST(JsonParse, NumbersAreDecimalsWithTheirScale) {
    auto d = Obj(QStringLiteral("{\"a\":1.50,\"b\":7}"));
    const Value a = d->Item(Value("a"));
    ASSERT_EQ(a.Type(), VType::Decimal);
    // The scale of 1.50 is kept although the dump prints 1.5, since printing drops trailing zeros.
    EXPECT_EQ(a.DecimalRef().Scale(), 2);
    EXPECT_EQ(d->Item(Value("b")).ToLong(), 7);
    // Mode 0 compares keys exactly, which is why "a" and "A" are two entries in the table above.
    EXPECT_EQ(d->CompareMode(), 0);
}

TEST(JsonParse, ErrorTextsOfBadInput) {
    const QString longTail(1000, u'x');
    struct Case {
        QString in;
        const char* tree;  // nullptr: no object
        // Positions count from 1. An end-of-text message quotes the last 20 characters; a type
        // mismatch quotes the key inside an object, or up to 20 characters from the failing place
        // inside an array.
        QString errors;
    } cases[] = {
        {"5", nullptr, "Invalid JSON"},
        {"'x'", nullptr, "Invalid JSON"},
        {"", nullptr, "Invalid JSON"},
        {"// only a comment\n", nullptr, "Invalid JSON"},
        {R"({"a":1,"a":2,"c":3})", "{a=D:1;}",
         "This key is already associated with an element of this collection: a\r\n"},
        {R"({"a":1,"b":)", "{a=D:1;b=E;}", "Missing '}': {\"a\":1,\"b\":\r\n"},
        {R"({"abcdefghij":1,"klmnopqrstu":2)", "{abcdefghij=D:1;klmnopqrstu=E;}",
         "Missing '}': " + QStringLiteral(R"({"abcdefghij":1,"klmnopqrstu":2)").right(20) + "\r\n"},
        {"[1,,2]", "[D:1,]", "Type mismatch: ,2]\r\n"},
        {"[1,,23456789012345678901234]", "[D:1,]", "Type mismatch: ,2345678901234567890\r\n"},
        {R"(["ab)", R"(["ab",])", "Missing ']': [\"ab\r\n"},
        {R"({"a":"x\)", R"({a="x";})", "Missing '}': {\"a\":\"x\\\r\n"},
        {R"({"a":True})", "{}", "Type mismatch: a\r\n"},
        {R"({"a":false,"b":True})", "{a=B:F;}", "Type mismatch: b\r\n"},
        {"[1", "[E,]", "Missing ']': [1\r\n"},
        {R"({"a":1-2})", "{}", "Type mismatch: a\r\n"},
        {R"({"a":1e30})", "{}", "Overflow: a\r\n"},
        {R"({"a":x})", "{}", "Type mismatch: a\r\n"},
        {R"({"a":tru})", "{a=B:F;tru}=E;}",
         "Invalid Boolean at position 6 : tru}\r\nMissing '}': {\"a\":tru}\r\n"},
        {R"({"a":nul,"b":1})", "{a=E;nul,b=D:1;}", "Invalid null value at position 6 : nul,\"b\":1}\r\n"},
        {"[t]", "[]", "Invalid Boolean at position 2 : t]\r\nType mismatch: t]\r\n"},
        {"[1,nul,2]", "[D:1,]", "Invalid null value at position 4 : nul,2]\r\nType mismatch: nul,2]\r\n"},
        {R"({"a" 1})", "{a=D:1;}", "Invalid Key at position 6 : a\r\n"},
        // an escaped quote ends the quoted part of a key, and the object there
        {R"({"a\"b":1,"c":2})", "{}", "Invalid Key at position 6 : a\\\r\nType mismatch: a\\\r\n"},
        {R"([{"a":1,"a":2},3])", "[{a=D:1;},]",
         "This key is already associated with an element of this collection: a\r\nType mismatch: },3]\r\n"},
        {R"({"a":tru)" + longTail + "}", nullptr,
         "Invalid Boolean at position 6 : tru" + longTail.left(97) + "\r\n" +
             "Missing '}': " + longTail.right(19) + "}\r\n"},
    };
    for (const Case& c : cases) {
        // A bad literal does not move the reading position. In {"a":tru} the value becomes False
        // with an error at position 6, then tru} is read as the next key up to the end of the
        // text, giving an Empty entry and a missing brace.
        const QString tree = ParseDump(c.in);
        if (c.tree) {
            EXPECT_EQ(tree, QString::fromUtf8(c.tree)) << c.in.toStdString();
        } else if (c.errors == "Invalid JSON") {
            // The long-tail row also has a null tree but other messages; its tree is not compared,
            // just the error text below.
            EXPECT_EQ(tree, QStringLiteral("?Nothing"));
        }
        // "Invalid JSON" stands alone without a line break, while the other messages each end in
        // CR LF and follow one another in the order they arose.
        EXPECT_EQ(JSON::GetJsonErrors(), c.errors) << c.in.toStdString();
    }
}

TEST(JsonParse, TheObjectEndsEarlyMessageQuotesTheLastTwentyCharacters) {
    const QString text = QStringLiteral("{\"a\":1,\"b\":\"2\", \"c\":{\"deep\":[1,2,3");
    // A number that runs into the end of the text comes back Empty, so the 3 is lost while 1 and 2
    // remain.
    EXPECT_EQ(ParseDump(text), QStringLiteral("{a=D:1;b=\"2\";c={deep=[D:1,D:2,E,];};}"));
    const QString last20 = QStringLiteral(", \"c\":{\"deep\":[1,2,3");
    // Guards the hand-written literal: a miscount here would otherwise look like a parser failure
    // below.
    ASSERT_EQ(last20.size(), 20);
    // The innermost part reports first: the array, then the inner object, then the outer one, all
    // quoting the same 20 characters.
    EXPECT_EQ(JSON::GetJsonErrors(), "Missing ']': " + last20 + "\r\nMissing '}': " + last20 +
                                         "\r\nMissing '}': " + last20 + "\r\n");
}

TEST(JsonParse, QuotedPartsOfMessagesAreCapped) {
    const QString key(500, u'k');
    Obj(QStringLiteral("{\"") + key + QStringLiteral("\":1,\"") + key + QStringLiteral("\":2}"));
    EXPECT_EQ(JSON::GetJsonErrors(),
              QStringLiteral("This key is already associated with an element of this collection: ") + key.left(100) +
                  QStringLiteral("\r\n"));
    Obj(QStringLiteral("{\"") + key + QStringLiteral("\"") + key + QStringLiteral("}"));
    // The brace and quote take positions 1 and 2, the key 3 to 502 and its closing quote 503, so
    // the first stray k is at 504.
    EXPECT_EQ(JSON::GetJsonErrors().left(34), QStringLiteral("Invalid Key at position 504 : kkkk"));
    EXPECT_LT(JSON::GetJsonErrors().size(), 300);
}

TEST(JsonParse, NestingIsCappedAt512Levels) {
    auto depthOf = [](Value v) {
        int depth = 0;
        // An empty collection still counts as a level, but has no first item to go down to. The
        // pointer c keeps the current level alive while v is overwritten.
        while (auto c = v.As<Collection>()) {
            ++depth;
            if (c->Count() == 0) break;
            v = c->At(1);
        }
        return depth;
    };
    const QString ok = QString(512, u'[') + QString(512, u']');
    EXPECT_EQ(depthOf(Value(JSON::ParseJson(ok))), 512);
    EXPECT_TRUE(JSON::GetJsonErrors().isEmpty());

    const QString deep = QString(100000, u'[') + QString(100000, u']');
    const Value tree(JSON::ParseJson(deep));
    EXPECT_EQ(depthOf(tree), 512);
    // The 513th bracket is refused with a single message; the levels already open add no messages
    // of their own.
    EXPECT_EQ(JSON::GetJsonErrors(), QStringLiteral("Nesting deeper than 512 levels at position 513\r\n"));

    QString mixed;
    // 300 rounds open 600 levels but just 300 of each kind, so the limit is reached only if
    // objects and arrays are counted together.
    for (int i = 0; i < 300; ++i) mixed += QStringLiteral("{\"a\":[");
    const Value objTree(JSON::ParseJson(mixed));
    EXPECT_TRUE(JSON::GetJsonErrors().startsWith(QStringLiteral("Nesting deeper than 512 levels at position ")));
    EXPECT_TRUE(objTree.As<Dictionary>());
}

TEST(JsonParse, CommentsFollowTheFlagsOfTheCommentReader) {
    // The reader keeps three flags (comment-start, in-comment, long-comment);
    // these cases pin what they give where a star or slash stands inside a
    // comment.
    struct Case {
        const char* in;
        const char* tree;
    } cases[] = {
        {"{\"a\":1 /* x */ ,\"b\":2}", "{a=D:1;b=D:2;}"},
        {"{\"a\":1 /* x **/ \"b\":2}", "{a=D:1;}"},     // "**" cancel out: the comment runs to the end
        {"{\"a\":1 /* x * y */ \"b\":2}", "{a=D:1;}"},  // so do two single stars
        {"{\"a\":1 /* x * y * z */ \"b\":2}", "{a=D:1;b=D:2;}"},
        {"{\"a\":1 // see http://x\n \"b\":2}", "{a=D:1;b=D:2;}"},
        {"{\"a\":1 // a/b\n \"c\":2}", "{a=D:1;bc=D:2;}"},  // a lone slash ends the line comment
        {"{\"a\":1 /* line\n break */ \"b\":2}", "{a=D:1;b=D:2;}"},
        {"{ * \"a\":1}", "{a=D:1;}"},  // a lone star outside comments is skipped
        // so are a star, brackets and line breaks right where a part begins
        {"\n*{\"a\":\r*1,)\"b\":(2*}", "{a=D:1;b=D:2;}"},
        {"/**/[1]", "[D:1,]"},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseDump(QString::fromUtf8(c.in)), QString::fromUtf8(c.tree)) << c.in;
}

TEST(JsonParse, TheErrorTextIsOverwrittenByTheNextCall) {
    JSON::ParseJson(QStringLiteral("5"));
    EXPECT_EQ(JSON::GetJsonErrors(), QStringLiteral("Invalid JSON"));
    // A clean parse must replace the earlier message, not add to it.
    Arr(QStringLiteral("[1, 'two', {\"x\": null}]"));
    EXPECT_TRUE(JSON::GetJsonErrors().isEmpty());
}

}  // namespace
