/*
 * Feeds scripts to cJSONScript::Eval and compares the text that comes back. A script is a loosely
 * written JSON array: plain values print as they are, objects run as commands, and the outputs are
 * joined in order. Each test has its own script object, whose variables last from one Eval to the
 * next. Alerts and parser errors leave through the prompt handler, which keeps them in boxes;
 * input goes through the InputBox callback, and a wrongly typed command value leaves as an
 * exception.
 */
#include <gtest/gtest.h>

#include <QLocale>
#include <clocale>
#include <cstdio>
#include <locale>
#include <sstream>

#include "platform/core/prompter.h"
#include "service/foundation/errors.h"
#include "service/foundation/json_script.h"
#include "tests/support/vb_error.h"

namespace {

class JsonScriptTest : public ::testing::Test {
protected:
    cJSONScript script;
    // Whole prompts are kept, not just their texts, because title and icon tell an alert from a
    // parser error.
    std::vector<plat::Prompt> boxes;
    void SetUp() override {
        plat::SetPromptHandler([this](const plat::Prompt& p) {
            boxes.push_back(p);
            return static_cast<int>(plat::IDOK);
        });
    }
    void TearDown() override { plat::SetPromptHandler({}); }
};

// n nested "switch" commands around a text: each level is one command.
QString nested(int n) {
    QString s = "'leaf'";
    // With no items to match, each switch falls through to its default, which holds the next
    // level. nested(1) is [{switch: {case: 'c', default: 'leaf'}}].
    for (int i = 0; i < n; ++i) s = "{switch: {case: 'c', default: " + s + "}}";
    return "[" + s + "]";
}

}  // namespace

// Comparisons work on text and ignore case: '10' is not gt '9', since '1' sorts before '9', while
// 'ABC' is eq to 'abc'. An unknown comparison type takes the false branch. A command that is not
// known prints as a <%NAME(values)%> mark, with its name in capitals and only the plain or
// evaluated values of an object inside.
TEST_F(JsonScriptTest, ScriptsGiveTheirOutput) {
    // The rows share one script object, so a variable set in one row is still there in the later
    // ones. A row that needs an unset variable must use a name no earlier row sets, as 'never'
    // does.
    struct Case { const char* script; const char* out; } cases[] = {
        {"['a', null, 'b']", "anullb"},
        {"[{set: {name: 'x', value: '1'}}, {get: {name: 'x', default: '0'}}]", "1"},
        {"[{get: {name: 'never', default: 'dflt'}}]", "dflt"},
        {"[{if: {value1: '10', value2: '9', type: 'gt', true: 'yes', false: 'no'}}]", "no"},
        {"[{if: {value1: 'ABC', value2: 'abc', type: 'eq', true: 'yes', false: 'no'}}]", "yes"},
        {"[{if: {value1: 'b', value2: 'a', type: 'gte', true: 'yes', false: 'no'}}]", "yes"},
        {"[{if: {value1: 'a', value2: 'a', type: 'lt', true: 'yes', false: 'no'}}]", "no"},
        {"[{if: {value1: 'a', value2: 'a', type: 'lte', true: 'yes', false: 'no'}}]", "yes"},
        {"[{if: {value1: 'a', value2: 'a', type: 'same', true: 'yes', false: 'no'}}]", "no"},
        {"[{switch: {case: 'B', default: 'none', items: [{case: 'b', return: 'hit'}]}}]", "hit"},
        {"[{switch: {case: 'c', default: 'none', items: [{case: 'b', return: 'hit'}]}}]", "none"},
        {"[{foo: 'bar'}]", "<%FOO(bar)%>"},
        {"[{foo: {p: '1', q: '2'}}]", "<%FOO(1,2)%>"},
        {"[{Foo: 7}]", "<%FOO()%>"},
        {"[{return: 'r'}, true, false, 12, 1.5, [ 'x', 'y' ]]", "rtruefalse121.5xy"},
        {"[{set: {name: 'n', value: {return: 'v'}}}, {if: {value1: {get: {name: 'n'}}, value2: 'v', type: 'eq', "
         "true: {return: 'same'}, false: 'diff'}}]",
         "same"},
        {"[{alert: {message: 'hi'}, return: 'after'}]", "after"},
        {"[{if: {value1: 'a', value2: 'a', type: 'gt', true: 'yes', false: 'no'}}]", "no"},
        {"[{if: {value1: 'b', value2: 'a', type: 'gt', true: 'yes', false: 'no'}}]", "yes"},
        {"[{if: {value1: 'a', value2: 'b', type: 'lt', true: 'yes', false: 'no'}}]", "yes"},
        {"[{if: {value1: 'a', value2: 'a', type: 'gte', true: 'yes', false: 'no'}}]", "yes"},
        {"[{if: {value1: 'a', value2: 'b', type: 'gte', true: 'yes', false: 'no'}}]", "no"},
        {"[{if: {value1: 'b', value2: 'a', type: 'lte', true: 'yes', false: 'no'}}]", "no"},
        {"[{if: {value1: 'ab', value2: 'abc', type: 'eq', true: 'yes', false: 'no'}}]", "no"},
        // the command's name is blind to case, the comparison type is not
        {"[{IF: {value1: 'a', value2: 'a', type: 'EQ', true: 'yes', false: 'no'}}, {Return: '!'}]", "no!"},
        // the first item whose case matches wins; an item's case is lower-cased too
        {"[{switch: {case: 'b', default: 'none', items: [{case: 'x', return: '0'}, {case: 'B', return: '1'}, "
         "{case: 'b', return: '2'}]}}]",
         "1"},
        {"[{switch: {case: {return: 'K'}, items: [{case: 'k', return: {return: 'deep'}}]}}]", "deep"},
        {"[{switch: {case: 'z', items: [{case: 'b', return: 'hit'}]}}]", ""},
        {"[{set: {name: 'e', value: ''}}, {get: {name: 'e', default: 'was empty'}}]", "was empty"},
        {"[{set: {name: 'k', value: 'one'}}, {set: {name: 'k', value: 'two'}}, {get: {name: 'k'}}]", "two"},
        {"[{foo: {p: {return: 'x'}, q: 2}}, {bar: [1]}]", "<%FOO(x,2)%><%BAR()%>"},
    };
    for (const Case& c : cases) EXPECT_EQ(script.Eval(c.script), QString::fromUtf8(c.out)) << c.script;
}

TEST_F(JsonScriptTest, VariablesLiveAcrossRunsAndKeepCase) {
    EXPECT_EQ(script.Eval("[{set: {name: 'Who', value: 'me'}}]"), "");
    // 'who' is not 'Who', so it counts as unset and gives its default.
    EXPECT_EQ(script.Eval("[{get: {name: 'Who'}}, '/', {get: {name: 'who', default: 'other'}}]"), "me/other");
    EXPECT_EQ(script.Eval("[{set: {name: 'Who', value: 'you'}}, {get: {name: 'Who'}}]"), "you");
}

TEST_F(JsonScriptTest, BoxesAndInput) {
    EXPECT_EQ(script.Eval("[{alert: {message: 'Hello', title: 'T'}}]"), "");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Hello");
    EXPECT_EQ(boxes[0].title, "T");
    EXPECT_EQ(boxes[0].icon, plat::MB_ICONINFORMATION);
    // Without an input box the default answer is taken.
    EXPECT_EQ(script.Eval("[{input: {prompt: 'p', title: 't', default: 'd'}}]"), "d");
    QStringList asked;
    // The callback receives prompt, title and default in this order, and its answer becomes the
    // command's output.
    script.InputBox = [&](const QString& p, const QString& t, const QString& d) {
        asked << p << t << d;
        return QString("typed");
    };
    EXPECT_EQ(script.Eval("['<', {input: {prompt: 'Name?', title: 'Ask', default: 'x'}}, '>']"), "<typed>");
    EXPECT_EQ(asked, QStringList({"Name?", "Ask", "x"}));
    // a cancelled box gives the empty text, not the default
    script.InputBox = [](const QString&, const QString&, const QString&) { return QString(); };
    EXPECT_EQ(script.Eval("['<', {input: {prompt: 'p', default: 'x'}}, '>']"), "<>");
}

TEST_F(JsonScriptTest, ParseErrorsShowTheParsersText) {
    // A script that cannot be parsed gives an empty result and one warning box; no exception
    // reaches the caller.
    EXPECT_EQ(script.Eval("[1, 2"), "");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Parser Error");
    EXPECT_EQ(boxes[0].icon, plat::MB_ICONWARNING);
    EXPECT_FALSE(boxes[0].text.isEmpty());
    EXPECT_EQ(script.Eval("plain words"), "");
    EXPECT_EQ(boxes.size(), 2u);
    EXPECT_TRUE(boxes[1].text.startsWith("Invalid JSON"));
}

TEST_F(JsonScriptTest, DecimalPointWhateverTheLocale) {
    // A decimal comma in every locale a number conversion could read: the C
    // library's, the C++ global one and Qt's default.
    const char* comma = "de_DE.UTF-8";  // made by scripts/install-deps
    // Copied into a string because the pointer setlocale returns may be overwritten by the next
    // call.
    const std::string beforeC = std::setlocale(LC_NUMERIC, nullptr);
    ASSERT_NE(std::setlocale(LC_NUMERIC, comma), nullptr) << comma << " is missing: scripts/install-deps makes it";
    // Only the numeric part is swapped; the rest of the global locale stays. The call returns the
    // old locale for restoring it later.
    const std::locale beforeCpp = std::locale::global(std::locale(std::locale(), comma, std::locale::numeric));
    // A default-constructed QLocale takes the default of this moment, so it has to be made before
    // setDefault.
    const QLocale beforeQt;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    char c[16];
    std::snprintf(c, sizeof c, "%.2f", 3.25);
    // A stream takes the global locale when it is constructed, so this one must come after the
    // switch.
    std::ostringstream cpp;
    cpp << 3.25;
    // Evidence that all three locales really write a comma. Without it the test could pass with
    // the switch having had no effect.
    const std::string setUp = std::string(c) + " " + cpp.str() + " " + QLocale().toString(3.25).toStdString();

    const QString out = script.Eval("[3.25, {return: 'x'}, -0.5]");
    // Setting a named global C++ locale also sets the C library's, so LC_NUMERIC is put back after
    // it, not before. The checks follow once everything is restored.
    std::locale::global(beforeCpp);
    std::setlocale(LC_NUMERIC, beforeC.c_str());
    QLocale::setDefault(beforeQt);
    EXPECT_EQ(setUp, "3,25 3,25 3,25");
    EXPECT_EQ(out, "3.25x-0.5");
}

TEST_F(JsonScriptTest, NestingIsBoundedAt40) {
    EXPECT_EQ(script.Eval(nested(39)), "leaf");  // 39 commands, the leaf at level 40
    // Here the leaf would sit at level 41. The error text is then the entire output, with nothing
    // around it from the outer levels.
    EXPECT_EQ(script.Eval(nested(40)), "ERROR: Nesting level exceeded.");
    EXPECT_EQ(script.Eval(nested(41)), "ERROR: Nesting level exceeded.");
    // The depth comes back: the next run starts at the top again.
    EXPECT_EQ(script.Eval("['ok']"), "ok");
}

TEST_F(JsonScriptTest, CommandValuesMustBeObjects) {
    // A known command needs an object as its value and raises 424 for a plain text, whereas an
    // unknown one such as {foo: 'bar'} just prints its mark.
    EXPECT_EQ(ErrorOf([&] { script.Eval("[{set: 'x'}]"); }), 424);
    // The same object must still work after an exception has cut a run short.
    EXPECT_EQ(script.Eval("['after']"), "after");
}
