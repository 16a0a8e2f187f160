#include <gtest/gtest.h>

#include <QApplication>
#include <functional>

#include "service/foundation/errors.h"
#include "service/ui_controls/progress_bar.h"

namespace {

using C = ProgressBar::COLORREF;

QRgb px(C c) { return qRgb(static_cast<int>(c & 255), static_cast<int>((c >> 8) & 255), static_cast<int>((c >> 16) & 255)); }

constexpr C kRed = 0x0000FF;  // COLORREF is 0xBBGGRR

class ProgressBarTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "ui_controls_test";
        static char* argv[] = {name, nullptr};
        if (!QApplication::instance()) new QApplication(argc, argv);
    }
    std::unique_ptr<ProgressBar> bar;
    void SetUp() override {
        bar = std::make_unique<ProgressBar>();
        bar->resize(200, 30);
        bar->show();
        QApplication::processEvents();
        bar->Color(kRed);
    }
    QRgb at(int x, int y) const { return bar->Screen().pixel(x, y); }
};

}  // namespace

TEST_F(ProgressBarTest, StartsAsCreated) {
    ProgressBar fresh;
    EXPECT_EQ(fresh.Max(), 100);
    EXPECT_EQ(fresh.Min(), 0);
    EXPECT_EQ(fresh.Style(), 0);
    EXPECT_EQ(fresh.Color(), 0xFF9933u);  // the highlight colour, translated
    EXPECT_EQ(fresh.Color2(), 0u);
    EXPECT_FALSE(fresh.ShowText());
    EXPECT_EQ(fresh.BrushStyle(), 0);
}

TEST_F(ProgressBarTest, RedrawFillsTheClientRectangleOfItsWindow) {
    EXPECT_EQ(bar->hwnd(), bar.get());
    bar->Style(1);
    bar->Value(0);
    QWidget narrow;
    narrow.resize(100, 30);
    bar->hwnd(&narrow);
    EXPECT_EQ(bar->hwnd(), &narrow);
    bar->Value(98);  // full across the narrow window: its end 99, drawn to 95
    EXPECT_EQ(at(94, 15), px(kRed));
    EXPECT_EQ(at(96, 15), px(0xFFFFFF));
    EXPECT_EQ(at(150, 15), px(0xFFFFFF));
    // No window: an empty client rectangle, nothing is painted.
    bar->hwnd(nullptr);
    bar->Value(0);
    EXPECT_EQ(at(94, 15), px(kRed));
    bar->hwnd(bar.get());
    bar->Value(98);
    EXPECT_EQ(at(150, 15), px(kRed));
}

TEST_F(ProgressBarTest, ColourRoutines) {
    EXPECT_EQ(ProgressBar::LightenColor(0x000000, 255), 0xFFFFFFu);
    EXPECT_EQ(ProgressBar::LightenColor(0x123456, 0), 0x123456u);
    EXPECT_EQ(ProgressBar::LightenColor(0x0000FF, 150), 0x9696FFu);
    EXPECT_EQ(ProgressBar::LightenColor(0x808080, 100), 0xB1B1B1u);  // 155*128\255 + 100 = 177
    EXPECT_EQ(ProgressBar::BlendColors(0x204060, 0, 255), 0x204060u);
    EXPECT_EQ(ProgressBar::BlendColors(0x204060, 0xFFFFFF, 0), 0xFFFFFFu);
    EXPECT_EQ(ProgressBar::BlendColors(0x0000FF, 0, 128), 0x000080u);
    EXPECT_EQ(ProgressBar::TranslateColor(0x8000000D), 0xFF9933u);
    EXPECT_EQ(ProgressBar::TranslateColor(0x123456), 0x123456u);
}

TEST_F(ProgressBarTest, DefaultLookStubFullAndBlocks) {
    bar->Style(1);
    bar->Value(0);  // a 12-pixel stub
    EXPECT_EQ(at(11, 15), px(kRed));
    EXPECT_EQ(at(12, 15), px(0xFFFFFF));
    bar->Value(98);  // full: the bar's end 199, drawn to 195
    EXPECT_EQ(at(194, 15), px(kRed));
    EXPECT_EQ(at(196, 15), px(0xFFFFFF));
    bar->Style(0);
    bar->Value(50);  // blocks of 8 from column 3: the bar ends at 99
    EXPECT_EQ(at(97, 15), px(kRed));
    EXPECT_EQ(at(98, 15), px(0xFFFFFF));  // the last gap
    EXPECT_EQ(at(99, 15), px(0xFFFFFF));
    EXPECT_EQ(at(9, 15), px(kRed));
    EXPECT_EQ(at(10, 15), px(0xFFFFFF));
    EXPECT_EQ(at(11, 15), px(0xFFFFFF));
    EXPECT_EQ(at(12, 15), px(kRed));
    // The top rows are a ramp from the lightened colour to the colour.
    EXPECT_EQ(at(20, 3), px(ProgressBar::LightenColor(kRed, 150)));
    EXPECT_EQ(at(20, 9), px(kRed));
}

TEST_F(ProgressBarTest, BevelCornersAndFrame) {
    bar->Style(1);
    const int W = 200, H = 30;
    struct P { int x, y; C c; } pixels[] = {
        {0, 0, 0xFFFFFF}, {1, 1, 0x777777}, {2, 2, 0xBEBEBE}, {0, H - 1, 0xFFFFFF}, {1, H - 2, 0x777777},
        {W - 2, 1, 0x686868}, {W - 1, 2, 0x7D7E7F}, {W - 2, H - 2, 0x777777}, {W - 3, H - 1, 0x7D7E7F},
        {100, 0, 0x686868}, {100, H - 1, 0x686868}, {0, 15, 0x686868}, {W - 1, 15, 0x686868},
        {100, 1, 0xBEBEBE}, {1, 15, 0xBEBEBE}, {100, H - 2, 0xEFEFEF}, {W - 2, 15, 0xEFEFEF},
    };
    for (const P& p : pixels) EXPECT_EQ(at(p.x, p.y), px(p.c)) << p.x << "," << p.y;
}

TEST_F(ProgressBarTest, ValuesAndTheirLimits) {
    bar->Value(150);
    EXPECT_EQ(bar->ValuePercent(), 100);  // cut by the redraw
    EXPECT_EQ(bar->Value(), 100);
    bar->Max(200);
    bar->Value(50);
    EXPECT_EQ(bar->ValuePercent(), 25);
    EXPECT_EQ(bar->Value(), 50);
    bar->Max(100);
    bar->Min(10);
    bar->Value(50);
    EXPECT_EQ(bar->ValuePercent(), 60);
    EXPECT_EQ(bar->Value(), 6);  // the get divides by a Min above 0
    bar->Min(0);
    bar->Max(0);
    try {
        bar->Value(1);
        FAIL();
    } catch (const rt::VbError& e) {
        EXPECT_EQ(e.Number(), 11);
    }
}

TEST_F(ProgressBarTest, GradientCountsItsLines) {
    QImage img(20, 20, QImage::Format_RGB32);
    img.fill(qRgb(255, 255, 255));
    C a = 0x8000000D, b = 0x000000;
    bool horizontal = true;
    bar->DrawGradient(a, b, 5, 2, 0, 10, &img, horizontal);  // A = 0: one line in colour 1
    EXPECT_EQ(a, 0xFF9933u);                                  // translated and written back
    for (int y = 2; y < 10; ++y) EXPECT_EQ(img.pixel(5, y), px(0xFF9933)) << y;
    EXPECT_EQ(img.pixel(5, 10), qRgb(255, 255, 255));
    EXPECT_EQ(img.pixel(6, 5), qRgb(255, 255, 255));
    img.fill(qRgb(255, 255, 255));
    bar->DrawGradient(a, b, 5, 2, -1, 10, &img, horizontal);  // a negative count draws nothing
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) ASSERT_EQ(img.pixel(x, y), qRgb(255, 255, 255));
    horizontal = false;
    C black = 0, white = 0xFFFFFF;
    bar->DrawGradient(black, white, 0, 0, 4, 2, &img, horizontal);  // rows 0-2, columns 0-3
    EXPECT_EQ(img.pixel(0, 0), qRgb(0, 0, 0));
    EXPECT_EQ(img.pixel(3, 1), qRgb(128, 128, 128));  // 127.5 rounds to even
    EXPECT_EQ(img.pixel(0, 2), qRgb(255, 255, 255));
}

TEST_F(ProgressBarTest, OnlyTheMarqueeShowsWords) {
    auto darkIn = [this](const QRect& r) {
        int n = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                if (qGray(at(x, y)) < 60) ++n;
        return n;
    };
    bar->ShowText(true);
    for (int style : {0, 1, 3, 4, 5, 6, 7, 8, 9}) {
        bar->Style(style);
        EXPECT_EQ(bar->Caption(), "") << style;
    }
    bar->Style(2);
    EXPECT_EQ(bar->Caption(), "Searching..");
    QRect r = bar->CaptionRect();
    EXPECT_GT(r.width(), 20);
    EXPECT_NEAR(r.center().x(), 100, 2);
    EXPECT_GT(darkIn(r), 10);
    bar->ShowText(false);
    EXPECT_EQ(darkIn(r), 0);
}

TEST_F(ProgressBarTest, OtherLooks) {
    bar->Value(50);
    bar->Style(3);  // frame and a flat bar to round(p/100*W)
    EXPECT_EQ(at(0, 15), px(ProgressBar::LightenColor(kRed, 100)));
    EXPECT_EQ(at(99, 15), px(ProgressBar::LightenColor(kRed, 180)));
    EXPECT_EQ(at(100, 15), px(0xFFFFFF));
    bar->Style(6);  // black background
    EXPECT_EQ(at(150, 15), px(0));
    bar->Style(7);
    bar->BrushStyle(1);  // vertical hatch in the colour on the lightened background
    EXPECT_EQ(at(17, 8), px(kRed));  // no redraw yet: still the horizontal hatch (rows 0, 8, ...)
    bar->DrawingControlProgressBar();
    EXPECT_EQ(at(16, 10), px(kRed));
    EXPECT_EQ(at(17, 10), px(ProgressBar::LightenColor(kRed, 140)));
    // No 16-bit style: the redraw ends silently, before the back buffer
    // reaches the screen, which keeps the vertical hatch.
    bar->BrushStyle(70000);
    EXPECT_NO_THROW(bar->DrawingControlProgressBar());
    EXPECT_EQ(at(16, 10), px(kRed));
    EXPECT_EQ(at(17, 10), px(ProgressBar::LightenColor(kRed, 140)));
    bar->Style(8);           // no picture: the sunken edge alone
    EXPECT_EQ(at(0, 0), px(ProgressBar::SysColor(16)));
    EXPECT_EQ(at(50, 15), px(0xFFFFFF));
    QImage tile(4, 4, QImage::Format_RGB32);
    tile.fill(qRgb(0, 200, 0));
    bar->Image(tile);
    EXPECT_EQ(at(50, 15), qRgb(0, 200, 0));
    EXPECT_EQ(at(120, 15), px(0xFFFFFF));  // beyond round(50/101*200) + 2
    bar->Style(9);
    bar->MetalValue(true);
    bar->Color2(0x00FF00);
    bar->Value2(100);
    EXPECT_EQ(at(150, 3), qRgb(250, 250, 250));  // white to silver over 14 rows: 250.5 rounds to even
    bar->Style(42);  // out of range: the smooth default look
    EXPECT_EQ(at(11, 15), px(kRed));
}

TEST_F(ProgressBarTest, BackBufferOnlyGrows) {
    ASSERT_NE(bar->BackBuffer(), nullptr);
    const QSize first = bar->BackBuffer()->size();  // made at creation, for the size then
    EXPECT_GE(first.width(), 200);
    bar->resize(100, 20);
    QApplication::processEvents();
    EXPECT_EQ(bar->BackBuffer()->size(), first);
    bar->resize(first.width() + 50, 40);
    QApplication::processEvents();
    // Re-created at the size that outgrew it.
    EXPECT_EQ(bar->BackBuffer()->size(), QSize(first.width() + 50, 40));
    EXPECT_EQ(bar->Screen().size(), QSize(first.width() + 50, 40));
}

TEST_F(ProgressBarTest, SavedPropertiesReadBack) {
    QStringList announced;
    bar->PropertyChanged = [&](const QString& name) { announced << name; };
    bar->Style(9);
    bar->Color(0x00FF00);
    bar->Value(40);
    bar->Color2(0);  // black is the saved default: it comes back as the highlight colour
    bar->ShowText(true);
    EXPECT_EQ(announced, QStringList({"Style", "ShowText"}));  // Color, Color2 and Value announce nothing
    PropertyBag bag;
    bar->WriteProperties(bag);
    EXPECT_FALSE(bag.Contains("Color2"));
    EXPECT_FALSE(bag.Contains("Max"));
    EXPECT_TRUE(bag.Contains("Value"));
    ProgressBar loaded;
    loaded.resize(200, 30);
    loaded.ReadProperties(bag);
    EXPECT_EQ(loaded.Style(), 9);
    EXPECT_EQ(loaded.Color(), 0x00FF00u);
    EXPECT_EQ(loaded.Color2(), 0xFF9933u);
    EXPECT_EQ(loaded.ValuePercent(), 40);
    EXPECT_TRUE(loaded.ShowText());
    EXPECT_EQ(loaded.BrushStyle(), 0);  // 0 differs from the saved default 4, so it was written
}

TEST_F(ProgressBarTest, VerticalDefaultLooksFillFromTheBottom) {
    ProgressBar v;
    v.resize(30, 200);
    v.show();
    QApplication::processEvents();
    v.Color(kRed);
    v.Orientation(1);
    auto at = [&v](int x, int y) { return v.Screen().pixel(x, y); };
    struct Case {
        int style, value;
        int top;  // the first red row of the bar's middle column
    };
    // look 1: round(200 * (1 - 50/98)) = 98, whole steps of 2 from the bottom;
    // look 0: 98 snaps to 104, whole steps of 8 from the bottom.
    for (const Case& c : {Case{1, 50, 98}, Case{0, 50, 104}, Case{1, 98, 0}}) {
        SCOPED_TRACE(testing::Message() << "style " << c.style << " value " << c.value);
        v.Style(c.style);
        v.Value(c.value);
        if (c.top > 3) {
            EXPECT_EQ(at(15, c.top - 1), px(0xFFFFFF));
        }
        EXPECT_EQ(at(15, std::max(c.top, 3)), px(kRed));
        EXPECT_EQ(at(15, 149), px(kRed));
        EXPECT_EQ(at(15, 180), px(kRed));
        // The left columns ramp from the lightened colour to the colour.
        EXPECT_EQ(at(4, 149), px(ProgressBar::LightenColor(kRed, 150)));
        EXPECT_EQ(at(8, 149), px(kRed));
    }
    // Look 0's gaps: two white rows every 8 from the bottom up to the top + 6.
    v.Style(0);
    v.Value(50);
    EXPECT_EQ(at(15, 110), px(0xFFFFFF));
    EXPECT_EQ(at(15, 111), px(0xFFFFFF));
    EXPECT_EQ(at(15, 109), px(kRed));
    EXPECT_EQ(at(15, 112), px(kRed));
    EXPECT_EQ(at(15, 190), px(0xFFFFFF));
    // Horizontal again: the bar ends at column 12, whatever the height.
    v.Orientation(0);
    EXPECT_EQ(at(15, 180), px(0xFFFFFF));
    EXPECT_EQ(at(6, 180), px(kRed));
}

TEST_F(ProgressBarTest, LooksFourAndFive) {
    bar->Value(50);
    bar->Style(4);  // etched edge, then a ramp over round(50/100 * 196) + 1 columns from column 2
    EXPECT_EQ(at(0, 15), px(ProgressBar::SysColor(16)));
    EXPECT_EQ(at(1, 15), px(ProgressBar::SysColor(20)));
    EXPECT_EQ(at(2, 15), px(ProgressBar::LightenColor(kRed, 140)));
    EXPECT_EQ(at(100, 15), px(ProgressBar::LightenColor(kRed, 200)));
    EXPECT_EQ(at(101, 15), px(0xFFFFFF));
    EXPECT_EQ(at(100, 2), px(ProgressBar::LightenColor(kRed, 200)));
    EXPECT_EQ(at(100, 27), px(0xFFFFFF));  // rows 2 to 26
    bar->Style(5);  // frame; a ramp down the whole width; the bar's ramp to round(50/101 * 200) = 99
    EXPECT_EQ(at(0, 15), px(ProgressBar::LightenColor(kRed, 10)));
    EXPECT_EQ(at(150, 2), px(kRed));
    EXPECT_EQ(at(150, 27), px(ProgressBar::LightenColor(kRed, 100)));
    EXPECT_EQ(at(50, 3), px(ProgressBar::LightenColor(kRed, 250)));
    EXPECT_EQ(at(50, 27), px(kRed));
    EXPECT_EQ(at(99, 15), px(ProgressBar::LightenColor(kRed, 25)));  // the line at the bar's end
    EXPECT_NE(at(100, 15), px(ProgressBar::LightenColor(kRed, 25)));
}

// Looks 6 to 9 on a 200 x 30 bar, where each ends its bar by its own
// formula: the last column drawn and the first one left, at several values.
TEST_F(ProgressBarTest, LooksSixToNineEndWhereTheirFormulasSay) {
    const C silver = 0xC0C0C0, white = 0xFFFFFF;
    struct Case {
        int style, value;
        int lastColumn;  // of the bar, on row `row`
        int row;
        C last, after;   // the colours there and one column further
    };
    const C six = ProgressBar::LightenColor(ProgressBar::BlendColors(kRed, 0, 100), 10);
    const C hatchBack = ProgressBar::LightenColor(kRed, 140);
    const C metalLow = ProgressBar::BlendColors(kRed, 0, 190);
    const Case cases[] = {
        // 6: a ramp from black to its colour over round(p/100 * 195) + 1 columns from column 2
        {6, 50, 100, 15, six, 0},
        {6, 100, 197, 15, six, 0},
        // 7: the hatch up to round(p/101 * 200), excluded
        {7, 50, 98, 10, hatchBack, white},
        {7, 75, 148, 10, hatchBack, white},
        // 9: the value's ramps end before round(p/100 * 196); the lower one starts at row 14
        {9, 50, 97, 14, metalLow, silver},
        {9, 25, 48, 14, metalLow, silver},
        {9, 75, 146, 14, metalLow, silver},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "look " << c.style << " value " << c.value);
        bar->Style(c.style);
        bar->Value(c.value);
        EXPECT_EQ(at(c.lastColumn, c.row), px(c.last));
        EXPECT_EQ(at(c.lastColumn + 1, c.row), px(c.after));
    }
    // 6 at 0: the one line at column 2 is black, like the background; the
    // frame is the colour blended with black.
    bar->Style(6);
    bar->Value(0);
    EXPECT_EQ(at(2, 15), px(0));
    EXPECT_EQ(at(0, 15), px(ProgressBar::BlendColors(kRed, 0, 200)));
    // 6 halfway along its ramp: half the colour (a single-precision step, rounded).
    bar->Value(50);
    EXPECT_EQ(qRed(at(51, 15)), qRed(px(six)) / 2);
    // 8: the pattern over round(p/101 * 200) columns from column 2, rows 2 to 27.
    QImage tile(4, 4, QImage::Format_RGB32);
    tile.fill(qRgb(0, 200, 0));
    bar->Style(8);
    bar->Image(tile);
    for (auto [value, last] : {std::pair{50, 100}, std::pair{25, 51}}) {
        SCOPED_TRACE(value);
        bar->Value(value);
        EXPECT_EQ(at(last, 15), qRgb(0, 200, 0));
        EXPECT_EQ(at(last + 1, 15), px(white));
        EXPECT_EQ(at(20, 27), qRgb(0, 200, 0));
        EXPECT_EQ(at(20, 28), px(ProgressBar::SysColor(20)));
    }
    // 9 with the second value: the first value's ramp ends at row
    // round(27/2 - 1) = 12 rows below row 2 (halves to even: row 14), the
    // second starts at row round(27/2 + 2) = 16 and runs to round(p2/100 * 196).
    bar->Style(9);
    bar->Color2(0x00FF00);
    bar->MetalValue(true);
    bar->Value(50);
    bar->Value2(25);
    EXPECT_EQ(at(50, 14), px(ProgressBar::BlendColors(kRed, 0, 200)));
    EXPECT_EQ(at(50, 15), px(silver));
    EXPECT_EQ(at(30, 16), px(ProgressBar::LightenColor(0x00FF00, 170)));
    EXPECT_EQ(at(48, 20), at(30, 20));
    EXPECT_EQ(at(49, 20), px(silver));
    // Where (H - 3) / 2 is whole the second value starts two rows below the
    // middle: row 14 + 2 for a height of 31.
    bar->resize(200, 31);
    QApplication::processEvents();
    bar->Value2(25);
    EXPECT_NE(at(30, 15), px(ProgressBar::LightenColor(0x00FF00, 170)));
    EXPECT_EQ(at(30, 16), px(ProgressBar::LightenColor(0x00FF00, 170)));
}

// The marquee's three blocks of ten columns travel with the value: block k
// starts at round(bar end + 12k - (100 - p)/100 * 45), the bar end being
// round(197 * p/98 + 3) snapped to steps of 2 from column 3; halves round to
// even. Each block ramps from the colour lightened by 220 - 40k to 200 - 40k.
TEST_F(ProgressBarTest, TheMarqueeTravelsWithTheValue) {
    bar->Style(2);
    struct Case {
        int value;
        int left;  // of the first block
    };
    for (const Case& c : {Case{50, 80}, Case{20, 7}, Case{80, 154}}) {
        SCOPED_TRACE(c.value);
        bar->Value(c.value);
        for (int k = 0; k < 3; ++k) {
            const int left = c.left + 12 * k;
            if (left + 9 >= 197) continue;
            SCOPED_TRACE(k);
            EXPECT_EQ(at(left - 1, 15), px(0xFFFFFF));
            EXPECT_EQ(at(left, 15), px(ProgressBar::LightenColor(kRed, 220 - 40 * k)));
            EXPECT_EQ(at(left + 9, 15), px(ProgressBar::LightenColor(kRed, 200 - 40 * k)));
            EXPECT_EQ(at(left + 10, 15), px(0xFFFFFF));
            EXPECT_EQ(at(left, 3), at(left, 26));  // rows 3 to H - 3
        }
    }
    // Vertical: the blocks hang from the bar's top, ten rows each.
    ProgressBar v;
    v.resize(30, 200);
    v.show();
    QApplication::processEvents();
    v.Color(kRed);
    v.Orientation(1);
    v.Style(2);
    v.Value(50);  // top: round(200 * (1 - 50/98)) = 98
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const int top = 98 + 12 * k;
        EXPECT_EQ(v.Screen().pixel(15, top - 1), px(0xFFFFFF));
        EXPECT_EQ(v.Screen().pixel(15, top), px(ProgressBar::LightenColor(kRed, 220 - 40 * k)));
        EXPECT_EQ(v.Screen().pixel(15, top + 9), px(ProgressBar::LightenColor(kRed, 200 - 40 * k)));
        EXPECT_EQ(v.Screen().pixel(15, top + 10), px(0xFFFFFF));
    }
}

// What each property let tells the container and whether it redraws at once:
// the screen right after the let, with nothing else redrawing.
TEST_F(ProgressBarTest, EachPropertyLetAnnouncesAndRedrawsAsItsOwn) {
    QImage tile(4, 4, QImage::Format_RGB32);
    tile.fill(qRgb(0, 200, 0));
    struct Case {
        const char* name;
        std::function<void()> before;  // a look in which the let changes the picture
        std::function<void()> let;
        QStringList announced;
        bool redraws;
    };
    const Case cases[] = {
        {"Style", [&] { bar->Style(1); bar->Value(50); }, [&] { bar->Style(3); }, {"Style"}, true},
        {"Color", [&] { bar->Style(1); bar->Value(50); }, [&] { bar->Color(0x00FF00); }, {}, true},
        {"Orientation", [&] { bar->Style(1); bar->Value(50); }, [&] { bar->Orientation(1); }, {"Orientation"}, true},
        {"ShowText", [&] { bar->Style(2); bar->ShowText(false); }, [&] { bar->ShowText(true); }, {"ShowText"}, true},
        {"Image", [&] { bar->Style(8); bar->Value(50); }, [&] { bar->Image(tile); }, {"Image"}, true},
        {"MetalValue", [&] { bar->Style(9); bar->Color2(0x00FF00); bar->Value2(100); bar->Value(50); },
         [&] { bar->MetalValue(true); }, {"MetalValue"}, true},
        {"Color2", [&] { bar->Style(9); bar->MetalValue(true); bar->Value2(100); bar->Color2(0x00FF00); },
         [&] { bar->Color2(0xFF0000); }, {}, true},
        {"Value", [&] { bar->Style(1); bar->Value(50); }, [&] { bar->Value(20); }, {}, true},
        {"Value2", [&] { bar->Style(9); bar->MetalValue(true); bar->Value2(100); }, [&] { bar->Value2(30); }, {}, true},
        {"BrushStyle", [&] { bar->Style(7); bar->Value(50); bar->BrushStyle(0); }, [&] { bar->BrushStyle(1); },
         {"BrushStyle"}, false},
        {"Min", [&] { bar->Style(1); }, [&] { bar->Min(0); }, {"Min"}, false},
        {"Max", [&] { bar->Style(1); }, [&] { bar->Max(100); }, {"Max"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bar->Orientation(0);
        bar->MetalValue(false);
        bar->Color(kRed);
        bar->Image(QImage());
        c.before();
        const QImage shown = bar->Screen();
        QStringList announced;
        bar->PropertyChanged = [&](const QString& name) { announced << name; };
        c.let();
        bar->PropertyChanged = nullptr;
        EXPECT_EQ(announced, c.announced);
        EXPECT_EQ(bar->Screen() != shown, c.redraws);
    }
}

// A new control saves only what differs from the saved defaults; an empty
// bag reads back the defaults, through the lets where they apply.
TEST_F(ProgressBarTest, ANewControlSavesItsDifferencesAndAnEmptyBagGivesTheDefaults) {
    ProgressBar fresh;
    PropertyBag bag;
    fresh.WriteProperties(bag);
    // BrushStyle starts at 0 (saved default 4) and the colour is stored
    // translated (saved default the system colour itself).
    EXPECT_EQ(bag.Count(), 2);
    EXPECT_EQ(bag.ReadProperty("BrushStyle").toInt(), 0);
    EXPECT_EQ(bag.ReadProperty("Color").toUInt(), 0xFF9933u);
    PropertyBag empty;
    ProgressBar loaded;
    loaded.Style(5);
    loaded.MetalValue(true);
    loaded.Max(7);
    QStringList announced;
    loaded.PropertyChanged = [&](const QString& name) { announced << name; };
    loaded.ReadProperties(empty);
    EXPECT_EQ(announced, QStringList({"Max", "Min", "Orientation", "Style", "ShowText"}));
    EXPECT_EQ(loaded.BrushStyle(), 4);
    EXPECT_EQ(loaded.Color(), 0xFF9933u);
    EXPECT_EQ(loaded.Color2(), 0xFF9933u);
    EXPECT_EQ(loaded.Max(), 100);
    EXPECT_EQ(loaded.Style(), 0);
    EXPECT_FALSE(loaded.MetalValue());
    EXPECT_TRUE(loaded.Image().isNull());
    // Saved percentages come back through the Value lets.
    PropertyBag values;
    values.WriteProperty("Value", 30, 0);
    values.WriteProperty("Value2", 70, 0);
    values.WriteProperty("Max", 200, 100);
    loaded.ReadProperties(values);
    EXPECT_EQ(loaded.ValuePercent(), 15);
    EXPECT_EQ(loaded.Value2Percent(), 35);
}
