// The form's log box keeps its last lines whether it is shown or hidden, and
// a hidden box's lines are all there once it is shown.
#include <gtest/gtest.h>

#include <QStringList>

#include "service/host/log_box.h"
#include "tests/host_form/qt_app.h"

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

// What the box holds, read past the wrapper (as the painted box shows it).
QString Shown(QPlainTextEdit& box) { return box.QPlainTextEdit::toPlainText(); }

TEST(LogBox, HiddenOrShownItKeepsTheSameLastLines) {
    TestApp();
    struct Case {
        const char* name;
        QStringList lines;
        QString want;
    } cases[] = {
        {"fewer than it keeps", {"a", "b"}, "a\nb\n"},
        {"exactly as many", {"a", "b", "c"}, "a\nb\nc\n"},
        {"more: the first go", {"a", "b", "c", "d", "e"}, "c\nd\ne\n"},
        {"a text of two lines counts as two", {"a", "b", "c\nd", "e"}, "c\nd\ne\n"},
        {"a last text longer than the box", {"a", "b\nc\nd\ne"}, "c\nd\ne\n"},
        {"Chinese text", {U("来电"), U("已挂断")}, U("来电\n已挂断\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogBox hidden(nullptr, 3), shown(nullptr, 3);
        shown.show();
        for (const QString& l : c.lines) {
            hidden.Append(l);
            shown.Append(l);
        }
        EXPECT_EQ(shown.toPlainText(), c.want);
        EXPECT_EQ(hidden.toPlainText(), c.want);
    }
}

TEST(LogBox, AHiddenBoxLaysItsLinesOutWhenShownAndScrollsToTheLast) {
    TestApp();
    LogBox box(nullptr, 3);
    box.Append("old");
    box.clear();  // gone, waiting or not
    for (const char* l : {"a", "b", "c", "d"}) box.Append(l);
    EXPECT_EQ(Shown(box), QString());  // nothing laid out while hidden
    box.show();
    EXPECT_EQ(Shown(box), QString("b\nc\nd\n"));
    EXPECT_TRUE(box.textCursor().atEnd());
    box.Append("e");  // shown: laid out at once
    EXPECT_EQ(Shown(box), QString("c\nd\ne\n"));
    box.hide();
    box.Append("f");
    EXPECT_EQ(box.toPlainText(), QString("d\ne\nf\n"));
}

}  // namespace
