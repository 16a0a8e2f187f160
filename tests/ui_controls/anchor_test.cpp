#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <vector>

#include "platform/core/prompter.h"
#include "platform/forms/controls.h"
#include "service/ui_controls/anchor.h"

using plat::forms::SetTag;
using plat::forms::Tag;

namespace {

class AnchorTest : public ::testing::Test {
protected:
    // Widgets need a QApplication, and a process may have one at a time, so an existing one is
    // reused. It keeps references to argc and argv for its whole life, which is why they are
    // static and not locals.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "anchor_test";
        static char* argv[] = {name, nullptr};
        if (!QApplication::instance()) new QApplication(argc, argv);
    }
    // Made afresh for each test. Being a fixture member it outlives the Anchor objects, which are
    // locals of the test bodies and point to it.
    std::unique_ptr<QWidget> form;
    // The form owns the new button through Qt's parent link, so the returned pointer is valid as
    // long as the form is. A push button stands in for whatever control the name suggests.
    QWidget* add(const char* name, const QString& tag, QRect geometry) {
        auto* w = new QPushButton(form.get());
        w->setObjectName(name);
        SetTag(w, tag);
        w->setGeometry(geometry);
        return w;
    }
    void SetUp() override {
        form = std::make_unique<QWidget>();
        form->setObjectName("FTest");
        form->resize(600, 400);
    }
    // Running the pending events lets the Anchor react before the caller reads a geometry. The
    // form may end at another size than the one asked for, as it does below the minimum.
    void resizeForm(int w, int h) {
        form->resize(w, h);
        QApplication::processEvents();
    }
};

}  // namespace

TEST_F(AnchorTest, ControlsFollowTheEdgesByTheirCodes) {
    QWidget* right = add("cmdRight", "FTTF*/", {500, 10, 80, 20});
    QWidget* number = add("txtNumber", "TTTF*/own", {10, 10, 300, 20});
    QWidget* log = add("txtLog", "TTTT*/", {10, 40, 400, 300});
    QWidget* bottom = add("cmdBottom", "TFTT*/", {10, 350, 200, 20});
    QWidget* stay = add("lblStay", "TTFF*/", {450, 200, 50, 20});
    QWidget* fixed = add("picFixed", "FFFF*/", {450, 250, 50, 20});
    QWidget* plain = add("lblPlain", "no marker", {450, 300, 50, 20});
    QWidget* tiny = add("lblTiny", "TT*/", {450, 330, 50, 20});
    Anchor anchor(form.get());
    plat::forms::LoadForm(form.get());
    EXPECT_EQ(Tag(number), "own");
    EXPECT_EQ(Tag(stay), "");
    EXPECT_EQ(Tag(plain), "no marker");
    EXPECT_EQ(Tag(tiny), "TT*/");  // too short to lose its code
    QStringList codes = modAnchor::CodeTable();
    EXPECT_EQ(codes.size(), modAnchor::Controls(form.get()).size() + 1);
    EXPECT_TRUE(codes.contains("TTTT"));
    // The table takes the first four characters of this Tag as they are, although the Tag itself
    // stays whole.
    EXPECT_TRUE(codes.contains("TT*/"));

    form->show();
    QApplication::processEvents();
    anchor.DoResize();  // the first resize records the minimum and moves nothing
    // The minimum is kept in twips, 15 to the pixel: 600 pixels are 9000 twips.
    EXPECT_EQ(anchor.MinWidth(), 600 * 15);
    EXPECT_EQ(anchor.MinHeight(), 400 * 15);
    EXPECT_EQ(log->geometry(), QRect(10, 40, 400, 300));

    // The form grows by 100 by 50. Tied to the right but not the left, a control moves (x 500 to
    // 600); tied to both, it widens (300 to 400). The same holds for top and bottom, so cmdBottom
    // moves down by 50 and widens by 100.
    resizeForm(700, 450);
    EXPECT_EQ(right->geometry(), QRect(600, 10, 80, 20));
    EXPECT_EQ(number->geometry(), QRect(10, 10, 400, 20));
    EXPECT_EQ(log->geometry(), QRect(10, 40, 500, 350));
    EXPECT_EQ(bottom->geometry(), QRect(10, 400, 300, 20));
    EXPECT_EQ(stay->geometry(), QRect(450, 200, 50, 20));
    EXPECT_EQ(fixed->geometry(), QRect(450, 250, 50, 20));
    EXPECT_EQ(plain->geometry(), QRect(450, 300, 50, 20));
    EXPECT_EQ(tiny->geometry(), QRect(450, 330, 50, 20));

    // Below the minimum the form is pushed back to it and everything returns.
    resizeForm(300, 200);
    EXPECT_EQ(form->size(), QSize(600, 400));
    EXPECT_EQ(right->geometry(), QRect(500, 10, 80, 20));
    EXPECT_EQ(log->geometry(), QRect(10, 40, 400, 300));
    EXPECT_EQ(bottom->geometry(), QRect(10, 350, 200, 20));
    EXPECT_EQ(anchor.size(), QSize(32, 31));  // 480 by 465 twips
}

// The Anchor takes the codes at its form's Load, which comes once: from the
// form's own load, or from its first show when nothing loaded it before.
// A Tag holding two codes shows how often the Load came.
TEST_F(AnchorTest, TheFormsLoadReachesTheAnchorOnce) {
    // A Load strips one code, so a second Load would leave plain "own" here.
    QWidget* twice = add("lblTwice", "TTTT*/FFFF*/own", {10, 10, 50, 20});
    Anchor anchor(form.get());
    EXPECT_EQ(Tag(twice), "TTTT*/FFFF*/own");  // nothing before the Load
    plat::forms::LoadForm(form.get());
    EXPECT_TRUE(plat::forms::FormLoaded(form.get()));
    EXPECT_EQ(Tag(twice), "FFFF*/own");
    EXPECT_EQ(modAnchor::CodeTable().value(static_cast<int>(modAnchor::Controls(form.get()).indexOf(twice))), "TTTT");
    plat::forms::LoadForm(form.get());  // loaded already
    form->show();                       // the show of a loaded form is no Load
    QApplication::processEvents();
    EXPECT_EQ(Tag(twice), "FFFF*/own");

    // This form is not passed to LoadForm, so its first show has to do the loading. The hide and
    // second show further down must not strip the remaining code.
    QWidget shown;
    auto* b = new QPushButton(&shown);
    b->setObjectName("b");
    SetTag(b, "FTTF*/TTTT*/x");
    Anchor other(&shown);
    EXPECT_FALSE(plat::forms::FormLoaded(&shown));
    shown.show();
    QApplication::processEvents();
    EXPECT_TRUE(plat::forms::FormLoaded(&shown));
    EXPECT_EQ(Tag(b), "TTTT*/x");
    EXPECT_EQ(modAnchor::CodeTable().value(0), "FTTF");
    shown.hide();
    shown.show();
    QApplication::processEvents();
    EXPECT_EQ(Tag(b), "TTTT*/x");
}

// Loading the second form replaces the table's content: entry 0 goes from the first form's TTTT to
// the second's FTTF.
TEST_F(AnchorTest, TheLastFormLoadedOwnsTheTable) {
    add("a", "TTTT*/", {0, 0, 10, 10});
    Anchor first(form.get());
    plat::forms::LoadForm(form.get());
    EXPECT_EQ(modAnchor::CodeTable().value(0), "TTTT");
    QWidget other;
    auto* b = new QPushButton(&other);
    b->setObjectName("b");
    SetTag(b, "FTTF*/x");
    Anchor second(&other);
    plat::forms::LoadForm(&other);
    EXPECT_EQ(modAnchor::CodeTable().value(0), "FTTF");
    EXPECT_EQ(modAnchor::AnchorForm(), &other);
}

TEST_F(AnchorTest, AboutBox) {
    plat::Prompt seen;
    plat::SetPromptHandler([&](const plat::Prompt& p) {
        seen = p;
        return static_cast<int>(plat::IDOK);
    });
    Anchor a(form.get());
    a.About();
    // The handler refers to the local `seen`, so it is removed before the test ends.
    plat::SetPromptHandler({});
    EXPECT_EQ(seen.title, "About Anchor");
    EXPECT_EQ(seen.text.split('\r').size(), 2);
    EXPECT_TRUE(seen.text.contains("2.0"));
}

// The form is never loaded here, so the Tags still carry the codes that the page reads and writes.
TEST_F(AnchorTest, PropertyPageSetsTheSides) {
    QWidget* log = add("txtLog", "TTTT*/own", {0, 0, 10, 10});
    QWidget* plain = add("cmdPlain", "text", {0, 0, 10, 10});
    add("arr", "FTTF*/", {0, 0, 10, 10});
    QWidget* arr2 = add("arr", "TFFF*/", {0, 0, 10, 10});  // a control array: the last one wins
    Anchor anchor(form.get());
    ppAnchors page;
    EXPECT_EQ(page.windowTitle(), "Anchors");
    EXPECT_EQ(page.lblTitle->text(), "Select an object, set anchors and then click Apply");
    EXPECT_EQ(page.size(), QSize(363, 196));  // 5445 by 2940 twips
    EXPECT_FALSE(page.cmdObject->isEnabled());
    EXPECT_TRUE(page.lstCtrls->isSortingEnabled());
    // Fills the list and gives a control without a code the default TTFF in front of its old Tag.
    // Codes already there stay, and the page does not count this as a change.
    page.SelectionChanged();
    QStringList names;
    for (int i = 0; i < page.lstCtrls->count(); ++i) names << page.lstCtrls->item(i)->text();
    EXPECT_EQ(names, QStringList({"Anchor1", "arr", "arr", "cmdPlain", "txtLog"}));  // sorted
    EXPECT_EQ(Tag(plain), "TTFF*/text");
    EXPECT_EQ(Tag(log), "TTTT*/own");
    // The first entry (the anchor control itself) is shown: left and top tied.
    EXPECT_TRUE(page.SideTied(0));
    EXPECT_TRUE(page.SideTied(1));
    EXPECT_FALSE(page.SideTied(2));
    page.lstCtrls->setCurrentRow(1);
    EXPECT_TRUE(page.SideTied(0));
    EXPECT_FALSE(page.SideTied(1));
    EXPECT_FALSE(page.SideTied(2));
    page.lstCtrls->setCurrentRow(4);  // txtLog
    for (int j = 0; j < 4; ++j) EXPECT_TRUE(page.SideTied(j));
    EXPECT_FALSE(page.Changed());
    page.lblSides_Click(2);
    EXPECT_TRUE(page.Changed());
    EXPECT_FALSE(page.SideTied(2));
    page.ApplyChanges();
    EXPECT_EQ(Tag(log), "TTFT*/own");
    page.lstCtrls->setCurrentRow(1);
    page.lblSides_Click(3);
    page.ApplyChanges();
    EXPECT_EQ(Tag(arr2), "TFFT*/");
    // A click of the mouse on a side's label turns that side alone.
    page.show();
    QTest::mouseClick(page.lblSides[1], Qt::LeftButton);
    std::vector<bool> tied;
    for (int j = 0; j < 4; ++j) tied.push_back(page.SideTied(j));
    EXPECT_EQ(tied, (std::vector<bool>{true, true, false, true}));
    page.ApplyChanges();
    EXPECT_EQ(Tag(arr2), "TTFT*/");
}

// Sizes are measured from the last one applied, not from the one set while minimised. From 600 by
// 400 to 800 by 500 the log gains 200 by 100; had the minimised 700 by 450 been taken as the base,
// it would gain just 100 by 50.
TEST_F(AnchorTest, WhileMinimisedNothingMovesAndTheNextResizeAppliesTheWholeChange) {
    QWidget* log = add("txtLog", "TTTT*/", {10, 40, 400, 300});
    QWidget* right = add("cmdRight", "FTTF*/", {500, 10, 80, 20});
    Anchor anchor(form.get());
    form->show();  // the show loads the form
    QApplication::processEvents();
    anchor.DoResize();
    form->setWindowState(Qt::WindowMinimized);
    resizeForm(700, 450);
    anchor.DoResize();
    EXPECT_EQ(log->geometry(), QRect(10, 40, 400, 300));
    EXPECT_EQ(right->geometry(), QRect(500, 10, 80, 20));
    form->setWindowState(Qt::WindowNoState);
    resizeForm(800, 500);
    EXPECT_EQ(log->geometry(), QRect(10, 40, 600, 400));
    EXPECT_EQ(right->geometry(), QRect(700, 10, 80, 20));
}
