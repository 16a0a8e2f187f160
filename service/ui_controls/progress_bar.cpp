/*
 * Turns a stored percentage into pixels and shows them on the widget. DrawingControlProgressBar
 * runs a whole redraw: it measures client_, paints the background and then the bar, adds the
 * caption and copies buffer_ to screen_, which paintEvent puts on the widget. Styles 3 to 9 are
 * painted by DrawLook, other styles by CalcBarRect, DrawBar and DrawBevel. These steps share
 * client_, bar_ and hdc_, so their order matters: CalcBarRect moves client_.left in by 3 and
 * DrawBevel moves it back. The setters store a field and, where the look depends on it at once,
 * start a redraw.
 */
#include "service/ui_controls/progress_bar.h"

#include <QFontMetrics>
#include <QPainter>
#include <cmath>

#include "service/foundation/errors.h"
#include "service/foundation/value.h"

namespace {

using COLORREF = ProgressBar::COLORREF;

constexpr COLORREF kWhite = 0xFFFFFF;
constexpr COLORREF kBlack = 0;
constexpr COLORREF kSilver = 0xC0C0C0;

// DrawEdge borders and flags.
constexpr int BDR_RAISEDOUTER = 1, BDR_SUNKENOUTER = 2, BDR_RAISEDINNER = 4, BDR_SUNKENINNER = 8;
constexpr int EDGE_ETCHED = BDR_SUNKENOUTER | BDR_RAISEDINNER;
constexpr int EDGE_BUMP = BDR_RAISEDOUTER | BDR_SUNKENINNER;

// Red sits in the lowest byte, the reverse of Qt's QRgb, so colours pass through qrgb before they
// reach an image. 0xFF9933 splits into red 51, green 153 and blue 255.
int red(COLORREF c) { return static_cast<int>(c & 255); }
int green(COLORREF c) { return static_cast<int>((c / 256) & 255); }
int blue(COLORREF c) { return static_cast<int>((c / 65536) & 255); }
COLORREF rgb(int r, int g, int b) {
    // A channel above 255 is cut to 255, but a negative one raises an error, which DrawGradient
    // catches for each line it paints.
    if (r < 0 || g < 0 || b < 0) rt::Raise(rt::ErrInvalidArgument);
    return static_cast<COLORREF>(std::min(r, 255) + std::min(g, 255) * 256 + std::min(b, 255) * 65536);
}
QRgb qrgb(COLORREF c) { return qRgb(red(c), green(c), blue(c)); }

std::int32_t round32(double d) { return rt::RoundToLong(d); }

}  // namespace

// ---- colours ------------------------------------------------------------------------------

COLORREF ProgressBar::SysColor(int index) {
    // The platform's standard scheme.
    switch (index) {
        case 13: return 0xFF9933;  // highlight
        case 15: return 0xF0F0F0;  // button face
        case 16: return 0xA0A0A0;  // button shadow
        case 20: return 0xFFFFFF;  // button highlight
        case 21: return 0x696969;  // 3D dark shadow
        case 22: return 0xE3E3E3;  // 3D light
        // An index not listed here comes out as black.
        default: return 0;
    }
}

// The top bit marks a system colour and the remaining bits are its index: 0x8000000D gives index
// 13, hence 0xFF9933. A plain colour passes through unchanged, so translating twice does no harm.
COLORREF ProgressBar::TranslateColor(COLORREF c) {
    return (c & 0x80000000u) ? SysColor(static_cast<int>(c & 0x7FFFFFFFu)) : c;
}

// Moves each channel towards 255: n of 0 leaves the colour alone and n of 255 gives white. With n
// = 150 a channel of 51 becomes 105 * 51 / 255 + 150 = 171, and 0 becomes 150. System colours are
// not translated here, so the caller passes a plain one.
COLORREF ProgressBar::LightenColor(COLORREF c, std::int32_t n) {
    auto ch = [n](int v) { return std::min(255, (255 - n) * v / 255 + n); };
    return static_cast<COLORREF>(ch(red(c)) + ch(green(c)) * 256 + ch(blue(c)) * 65536);
}

// w is the weight of a out of 255: 255 gives a alone and 0 gives b alone. Blended with black at w
// = 100, a channel of 255 becomes 100.
COLORREF ProgressBar::BlendColors(COLORREF a, COLORREF b, std::int32_t w) {
    a = TranslateColor(a);
    b = TranslateColor(b);
    auto ch = [w](int av, int bv) {
        return rt::RoundToInteger((255.0 - w) * bv / 255.0 + av * static_cast<double>(w) / 255.0);
    };
    return rgb(ch(red(a), red(b)), ch(green(a), green(b)), ch(blue(a), blue(b)));
}

// ---- life cycle ---------------------------------------------------------------------------

ProgressBar::ProgressBar(QWidget* parent) : QWidget(parent) {
    // Initialize.
    font_ = QFont();
    setAutoFillBackground(false);
    hdc(nullptr);
    hwnd_ = this;
    max_ = 100;
    min_ = 0;
    percent_ = 0;
    orientation_ = 0;
    style_ = 0;
    color_ = TranslateColor(kSysHighlight);
    // Redraws return at once while this flag is set, so it is cleared only when the fields above
    // are ready for the first one.
    initializing_ = false;
    DrawingControlProgressBar();
}

ProgressBar::~ProgressBar() { FreeBackBuffer(); }

// Keeps screen_ at the widget's size. A new image starts white, and each side is at least 1
// because a QImage with a zero side is null and could not be drawn on.
void ProgressBar::screenSize() {
    if (screen_.size() != size()) {
        screen_ = QImage(std::max(1, width()), std::max(1, height()), QImage::Format_RGB32);
        screen_.fill(qrgb(kWhite));
    }
}

void ProgressBar::paintEvent(QPaintEvent*) {
    DrawingControlProgressBar();
    QPainter p(this);
    p.drawImage(0, 0, screen_);
}

// Refits screen_ and the back buffer to the new size; the bar itself is painted again by the next
// redraw.
void ProgressBar::resizeEvent(QResizeEvent*) { hdc(nullptr); }

// ---- back buffer --------------------------------------------------------------------------

QImage* ProgressBar::EnsureBackBuffer(int w, int h) {
    if (!buffer_.isNull()) {
        // A buffer that is large enough both ways is kept, so shrinking the control allocates
        // nothing. A 100 by 20 buffer serves a 60 by 10 request, while 120 by 10 replaces it with
        // a new white 120 by 10 image and the old pixels are lost.
        if (w > buffer_.width() || h > buffer_.height()) CreateBackBuffer(w, h);
    } else if (w + h > 0) {
        CreateBackBuffer(w, h);
    }
    return buffer_.isNull() ? nullptr : &buffer_;
}

void ProgressBar::CreateBackBuffer(int w, int h) {
    FreeBackBuffer();
    if (w <= 0 || h <= 0) return;
    buffer_ = QImage(w, h, QImage::Format_RGB32);
    if (!buffer_.isNull()) buffer_.fill(qrgb(kWhite));
}

void ProgressBar::FreeBackBuffer() {
    buffer_ = QImage();
    bufferInUse_ = false;
}

ProgressBar::HDC ProgressBar::hdc() { return hdc_; }

// Chooses the surface for drawing and ignores its argument; callers pass nullptr just to select
// this overload. hdc_ receives the address of the member buffer_ or screen_, not of pixel data, so
// it stays valid when that member is given a new image.
void ProgressBar::hdc(HDC) {
    screenSize();
    QImage* memory = EnsureBackBuffer(width(), height());
    if (memory) {
        hdc_ = memory;
        bufferInUse_ = true;
    } else {
        // Without a back buffer the drawing goes straight to screen_, and bufferInUse_ tells the
        // redraw to leave out the final copy.
        hdc_ = &screen_;
        bufferInUse_ = false;
    }
}

void ProgressBar::pDraw(HDC hDC, std::int32_t sourceX, std::int32_t sourceY, std::int32_t width,
                        std::int32_t height, std::int32_t targetX, std::int32_t targetY) {
    if (!hDC || buffer_.isNull()) return;
    if (width <= 0) width = buffer_.width();
    if (height <= 0) height = buffer_.height();
    QPainter p(hDC);
    // Source mode overwrites the target's pixels instead of blending with them.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.drawImage(QPoint(targetX, targetY), buffer_, QRect(sourceX, sourceY, width, height));
}

// ---- drawing primitives -------------------------------------------------------------------

void ProgressBar::FillBox(const Rect& r, COLORREF c, HDC h) {
    if (!h) return;
    QRgb v = qrgb(TranslateColor(c));
    // Clipping to the image keeps scanLine and the writes below inside its memory. An empty or
    // inverted rectangle leaves nothing to loop over. Writing whole QRgb values relies on the
    // 32-bit format that both surfaces are created with.
    int x0 = std::max(0, r.left), x1 = std::min(h->width(), r.right);
    int y0 = std::max(0, r.top), y1 = std::min(h->height(), r.bottom);
    for (int y = y0; y < y1; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(h->scanLine(y));
        for (int x = x0; x < x1; ++x) line[x] = v;
    }
}

// Builds the frame from four strips one pixel thick, lying inside r because its right and bottom
// edges are exclusive.
void ProgressBar::FrameBox(const Rect& r, COLORREF c, HDC h) {
    if (r.right <= r.left || r.bottom <= r.top) return;
    FillBox({r.left, r.top, r.right, r.top + 1}, c, h);
    FillBox({r.left, r.bottom - 1, r.right, r.bottom}, c, h);
    FillBox({r.left, r.top, r.left + 1, r.bottom}, c, h);
    FillBox({r.right - 1, r.top, r.right, r.bottom}, c, h);
}

// Points outside the surface are dropped, so lines and corner pixels may run past a small control.
// The colour is not translated here; DrawLine does that before it calls.
void ProgressBar::SetPixelV(HDC h, int x, int y, COLORREF c) {
    if (h && x >= 0 && y >= 0 && x < h->width() && y < h->height()) h->setPixel(x, y, qrgb(c));
}

void ProgressBar::DrawLine(std::int32_t X1, std::int32_t Y1, std::int32_t X2, std::int32_t Y2, HDC hDC,
                           COLORREF colour) {
    if (!hDC) return;
    COLORREF c = TranslateColor(colour);
    // Bresenham from the start point up to, not including, the end point.
    int dx = std::abs(X2 - X1), dy = -std::abs(Y2 - Y1);
    int sx = X1 < X2 ? 1 : -1, sy = Y1 < Y2 ? 1 : -1;
    // dy is kept negative, so err weighs the horizontal against the vertical distance in one
    // number. Both tests below can pass in the same round, which gives a diagonal step. A line
    // from (2, 1) to (5, 1) paints x = 2, 3 and 4; equal end points paint nothing.
    int err = dx + dy, x = X1, y = Y1;
    while (x != X2 || y != Y2) {
        SetPixelV(hDC, x, y, c);
        int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
}

// A and B change meaning with the direction. When horizontal is true the colour changes along x, A
// is the number of column steps and B the y at which each line ends. Otherwise the colour changes
// along y, B is the number of row steps and A the x at which each line ends. The colours are
// references and are overwritten with their translated values.
void ProgressBar::DrawGradient(COLORREF& colour1, COLORREF& colour2, std::int32_t X, std::int32_t Y, std::int32_t A,
                               std::int32_t B, HDC hDC, bool& horizontal) {
    colour1 = TranslateColor(colour1);
    colour2 = TranslateColor(colour2);
    const std::int32_t n = horizontal ? A : B;
    float sr = 0, sg = 0, sb = 0;  // a division by zero leaves the steps 0
    if (n != 0) {
        sr = static_cast<float>(red(colour2) - red(colour1)) / static_cast<float>(n);
        sg = static_cast<float>(green(colour2) - green(colour1)) / static_cast<float>(n);
        sb = static_cast<float>(blue(colour2) - blue(colour1)) / static_cast<float>(n);
    }
    // The last step is included, so n + 1 lines are drawn and the final one has colour2: B = 6
    // from Y = 3 covers rows 3 to 9. A negative n draws nothing.
    for (std::int32_t i = 0; i <= n; ++i) {
        try {
            COLORREF c = rgb(rt::RoundToInteger(red(colour1) + sr * static_cast<float>(i)),
                             rt::RoundToInteger(green(colour1) + sg * static_cast<float>(i)),
                             rt::RoundToInteger(blue(colour1) + sb * static_cast<float>(i)));
            if (horizontal) DrawLine(X + i, Y, X + i, B, hDC, c);
            else DrawLine(X, Y + i, A, Y + i, hDC, c);
        } catch (const rt::VbError&) {
            // A line whose colour cannot be made is skipped.
        }
    }
}

void ProgressBar::DrawEdge(const Rect& r, int edge, HDC h) {
    // Paints a ring one pixel thick in two colours. The top and left strips stop one pixel short,
    // so the top right and bottom left corners take the bottomRight colour.
    auto ring = [&](const Rect& q, COLORREF topLeft, COLORREF bottomRight) {
        if (q.right <= q.left || q.bottom <= q.top) return;
        FillBox({q.left, q.top, q.right - 1, q.top + 1}, topLeft, h);
        FillBox({q.left, q.top, q.left + 1, q.bottom - 1}, topLeft, h);
        FillBox({q.left, q.bottom - 1, q.right, q.bottom}, bottomRight, h);
        FillBox({q.right - 1, q.top, q.right, q.bottom}, bottomRight, h);
    };
    if (edge & BDR_RAISEDOUTER) ring(r, SysColor(22), SysColor(21));
    if (edge & BDR_SUNKENOUTER) ring(r, SysColor(16), SysColor(20));
    Rect inner{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
    if (edge & BDR_RAISEDINNER) ring(inner, SysColor(20), SysColor(16));
    if (edge & BDR_SUNKENINNER) ring(inner, SysColor(21), SysColor(22));
}

// ---- the looks ----------------------------------------------------------------------------

void ProgressBar::DrawingControlProgressBar() {
    if (initializing_) return;
    try {
        // The cap is stored, so it also shows in Value(): with Max 200 and Min 0, setting 300
        // gives 150 percent, is cut to 100 and reads back as 200.
        if (percent_ > 100) percent_ = 100;
        screenSize();
        if (!hdc_) hdc(nullptr);
        // client_ is measured afresh each time, which also drops any shift of its left edge left
        // behind by a redraw that failed halfway.
        client_ = hwnd_ ? Rect{0, 0, hwnd_->width(), hwnd_->height()} : Rect{};
        FillBox(client_, style_ == 6 ? kBlack : kWhite, hdc_);
        if (style_ >= 3 && style_ <= 9) {
            DrawLook(style_);
        } else {
            CalcBarRect();
            DrawBar();
            if (style_ == 0) DrawSegmentGaps();
            DrawBevel();
        }
        DrawBarText();
        if (bufferInUse_) pDraw(&screen_, 0, 0, width(), height(), 0, 0);
    } catch (const rt::VbError&) {
        // A failing step ends the redraw; nothing reaches the screen.
    }
    update();
}

void ProgressBar::CalcBarRect() {
    // Style 0 is made of blocks 6 wide with gaps of 2, so its bar grows in steps of 8; the other
    // styles that come here grow in steps of 2.
    blockWidth_ = style_ == 0 ? 6 : 0;
    gapWidth_ = 2;
    const std::int32_t step = blockWidth_ + gapWidth_;
    // Leaves room for the frame and becomes the left edge of bar_. DrawBevel takes the 3 off
    // again, so the two must run as a pair.
    client_.left += 3;
    bar_ = client_;
    // Dividing by 98 lets the bar reach its full length at 98 percent rather than only at 100.
    fraction_ = percent_ / 98.0;
    if (fraction_ < 0) fraction_ = 0;
    if (orientation_ == 0) {
        std::int32_t e = round32((W() - 3) * fraction_ + 3);
        // Rounds the length down to whole steps counted from x = 3. With a width of 203 at 49
        // percent e is 103; style 0 takes off 100 % 8 = 4 and ends at 99, while a step of 2 leaves
        // 103.
        e = e - ((e - 3) % step);
        bar_.right = e < 3 ? 3 : e;
    } else {
        // A vertical bar grows upwards from the bottom, so the fraction is turned round to give
        // its top edge.
        fraction_ = 1 - fraction_;
        std::int32_t t = round32(H() * fraction_);
        // t - H() is negative here for a partly filled bar, and so is its remainder, so
        // subtracting it moves the top down to a whole step. With a height of 100 at 49 percent t
        // is 50, -50 % 8 is -2, and the top becomes 52, leaving 48 pixels or six steps.
        t = t - ((t - H()) % step);
        bar_.top = t > H() ? H() : t;
    }
}

void ProgressBar::DrawBar() {
    bool across = false, down = true;
    if (orientation_ == 0) {
        // Keeps a short piece of bar visible even at 0 percent.
        if (bar_.right <= 14) bar_.right = 12;
        // Near the right edge the bar ends 4 pixels sooner: with a width of 203 and bar_.right at
        // 203, R is 199.
        const std::int32_t R = bar_.right + 4 > W() ? bar_.right - 4 : bar_.right;
        Rect inner{4, 8, R, H() - 8};
        if (style_ == 2) {
            // Three marks 12 pixels apart, each darker than the one before. They trail bar_.right
            // by up to 45 pixels and catch up as the percentage rises: at 60 percent the shift is
            // 18, so they start at -18, -6 and +6 from bar_.right.
            for (int k = 0; k < 3; ++k) {
                COLORREF a = LightenColor(color_, 220 - 40 * k), b = LightenColor(color_, 200 - 40 * k);
                std::int32_t left = round32(bar_.right + 12 * k - (100 - percent_) / 100.0 * 45);
                DrawGradient(a, b, left, 3, 9, H() - 2, hdc_, down);
            }
            return;
        }
        // DrawGradient takes its colours by reference and may write to them, so it gets local
        // copies rather than color_ itself.
        COLORREF c = LightenColor(color_, 150), col = color_;
        DrawGradient(c, col, 4, 3, R, 6, hdc_, across);
        // The three parts overlap and the later one wins: the upper shade covers rows 3 to 9, this
        // fill starts at row 8, and the lower shade covers the rows from H - 10 to H - 4.
        FillBox(inner, color_, hdc_);
        col = color_;
        c = LightenColor(color_, 150);
        DrawGradient(col, c, 4, H() - 10, R, 6, hdc_, across);
    } else {
        Rect inner{9, bar_.top, W() - 8, H()};
        if (style_ == 2) {
            for (int k = 0; k < 3; ++k) {
                COLORREF a = LightenColor(color_, 220 - 40 * k), b = LightenColor(color_, 200 - 40 * k);
                // The lines run from right to left, from x = W - 2 down to 3, since the end point
                // 2 is excluded.
                DrawGradient(a, b, W() - 2, bar_.top + 12 * k, 2, 9, hdc_, across);
            }
            return;
        }
        COLORREF c = LightenColor(color_, 150), col = color_;
        DrawGradient(c, col, 4, bar_.top, 4, H(), hdc_, down);
        FillBox(inner, color_, hdc_);
        col = color_;
        c = LightenColor(color_, 150);
        DrawGradient(col, c, W() - 8, bar_.top, 4, H(), hdc_, down);
    }
}

void ProgressBar::DrawSegmentGaps() {
    gap_ = client_;
    if (orientation_ == 0) {
        // Cuts white gaps into the solid bar, so this must follow DrawBar. bar_.left is 3, so the
        // first gap covers x = 10 and 11 and the next 18 and 19, leaving blocks of 6 such as 12 to
        // 17.
        for (std::int32_t x = bar_.left + blockWidth_; x <= bar_.right; x += 8) FillBox({x + 1, 0, x + 3, H()}, kWhite, hdc_);
    } else {
        // Gaps are counted from the bottom, the end where a vertical bar starts.
        for (std::int32_t y = H(); y >= bar_.top + 6; y -= 8) FillBox({3, y - 2, W(), y}, kWhite, hdc_);
    }
}

void ProgressBar::DrawBevel() {
    // Undoes the shift by 3 so that the frame goes round the whole control. Callers must have
    // added it first.
    client_.left -= 3;
    const std::int32_t w = W(), h = H();
    DrawLine(2, 1, w - 2, 1, hdc_, 0xBEBEBE);
    DrawLine(2, h - 2, w - 2, h - 2, hdc_, 0xEFEFEF);
    DrawLine(1, 2, 1, h - 2, hdc_, 0xBEBEBE);
    DrawLine(2, 2, 2, h - 2, hdc_, 0xEFEFEF);
    DrawLine(2, 2, w - 2, 2, hdc_, 0xEFEFEF);
    DrawLine(w - 2, 2, w - 2, h - 2, hdc_, 0xEFEFEF);
    FrameBox(client_, 0x686868, hdc_);
    struct P { int x, y; COLORREF c; };
    const P pixels[] = {
        {0, 0, 0xFFFFFF}, {0, 1, 0xA6ABAC}, {0, 2, 0x7D7E7F}, {1, 0, 0xA7ABAC}, {1, 1, 0x777777}, {2, 0, 0x7D7E7F},
        {2, 2, 0xBEBEBE},
        {0, h - 1, 0xFFFFFF}, {1, h - 1, 0xA6ABAC}, {2, h - 1, 0x7D7E7F}, {0, h - 3, 0x7D7E7F}, {0, h - 2, 0xA7ABAC},
        {1, h - 2, 0x777777},
        {w - 1, 0, 0xFFFFFF}, {w - 1, 1, 0xBEBEBE}, {w - 1, 2, 0x7D7E7F}, {w - 2, 2, 0xBEBEBE}, {w - 2, 1, 0x686868},
        {w - 1, h - 1, 0xFFFFFF}, {w - 1, h - 2, 0xBEBEBE}, {w - 1, h - 3, 0x7D7E7F}, {w - 2, h - 2, 0x777777},
        {w - 2, h - 1, 0xBEBEBE}, {w - 3, h - 1, 0x7D7E7F},
    };
    // These pixels come last because they replace the frame's square corners: the four outermost
    // turn white and their neighbours get in-between shades, which makes the corners look rounded.
    for (const P& p : pixels) SetPixelV(hdc_, p.x, p.y, p.c);
}

void ProgressBar::DrawLook(int look) {
    const double p = percent_, p2 = percent2_;
    const std::int32_t w = W(), h = H();
    bool across = false, down = true;
    // Takes the colours and the direction by value, so temporaries can be passed on to
    // DrawGradient's reference parameters.
    auto grad = [&](COLORREF a, COLORREF b, int x, int y, int A, int B, bool horizontal) {
        DrawGradient(a, b, x, y, A, B, hdc_, horizontal);
    };
    switch (look) {
        case 3:
            // An error caught here ends only this look; the caption and the copy to the screen
            // still follow.
            try {
                FrameBox(client_, LightenColor(color_, 100), hdc_);
                FillBox({1, 1, round32(p / 100 * w), h - 1}, LightenColor(color_, 180), hdc_);
            } catch (const rt::VbError&) {
            }
            break;
        case 4:
            DrawEdge(client_, EDGE_ETCHED, hdc_);
            grad(LightenColor(color_, 140), LightenColor(color_, 200), 2, 2, round32(p / 100 * (w - 4)), h - 3, down);
            break;
        case 5:
            try {
                FrameBox(client_, LightenColor(color_, 10), hdc_);
                // Dividing by 101 keeps the end line inside the control at 100 percent: with a
                // width of 202 it stands at x = 200.
                std::int32_t e = round32(p / 101 * w);
                grad(color_, LightenColor(color_, 100), 2, 2, w - 2, h - 5, across);
                grad(LightenColor(color_, 250), color_, 3, 3, e, h - 6, across);
                DrawLine(e, 2, e, h - 2, hdc_, LightenColor(color_, 25));
            } catch (const rt::VbError&) {
            }
            break;
        case 6: {
            FrameBox(client_, BlendColors(color_, kBlack, 200), hdc_);
            COLORREF c = LightenColor(TranslateColor(BlendColors(color_, kBlack, 100)), 10);
            grad(kBlack, c, 2, 2, round32(p / 100 * (w - 5)), h - 2, down);
            break;
        }
        case 7: {
            DrawEdge(client_, EDGE_BUMP, hdc_);
            Rect bar{2, 2, round32(p / 101 * w), h - 2};
            const std::int16_t hatch = rt::Value(brushStyle_).ToInteger();
            const QRgb fore = qrgb(TranslateColor(color_)), back = qrgb(LightenColor(color_, 140));
            for (int y = std::max(0, bar.top); y < std::min(hdc_->height(), bar.bottom); ++y) {
                for (int x = std::max(0, bar.left); x < std::min(hdc_->width(), bar.right); ++x) {
                    bool on = false;
                    // Lines repeat every 8 pixels, counted from the control's corner and not from
                    // the bar, so the pattern stays still as the bar grows. For hatch 2 the pixel
                    // (10, 2) is on because 10 - 2 is 8. An unlisted number leaves the plain back
                    // colour.
                    switch (hatch) {
                        case 0: on = y % 8 == 0; break;
                        case 1: on = x % 8 == 0; break;
                        case 2: on = (x - y) % 8 == 0; break;
                        case 3: on = (x + y) % 8 == 0; break;
                        case 4: on = x % 8 == 0 || y % 8 == 0; break;
                        case 5: on = (x - y) % 8 == 0 || (x + y) % 8 == 0; break;
                        default: on = false; break;
                    }
                    hdc_->setPixel(x, y, on ? fore : back);
                }
            }
            break;
        }
        case 8:
            try {
                DrawEdge(client_, BDR_SUNKENOUTER, hdc_);
                // An empty picture would have no width to divide by in the tiling below, so only
                // the edge is drawn.
                if (image_.isNull()) break;
                const int bw = round32(p / 101 * w), bh = h - 4;
                QImage tile = image_.convertToFormat(QImage::Format_RGB32);
                // Tiles are aligned to the control's corner while the fill starts at 2, so the
                // first pixel shown is the picture's (2, 2) if it is that large.
                for (int y = 2; y < std::min(hdc_->height(), 2 + bh); ++y)
                    for (int x = 2; x < std::min(hdc_->width(), 2 + bw); ++x)
                        hdc_->setPixel(x, y, tile.pixel(x % tile.width(), y % tile.height()));
            } catch (const rt::VbError&) {
            }
            break;
        case 9: {
            const std::int32_t e = round32(p / 100 * (w - 4));
            const std::int32_t m = round32((h - 3) / 2.0);
            grad(kWhite, kSilver, 2, 2, w - 3, m, across);
            grad(BlendColors(kSilver, kBlack, 255), kSilver, 2, m, w - 3, m, across);
            // With two values the bar is split lengthwise, the second value below and the first
            // above. For a height of 23, m2 is 12 and the upper bar covers rows 2 to 11, so the
            // two meet without overlapping.
            if (metalValue_) {
                const std::int32_t m2 = round32((h - 3) / 2.0 + 2);
                grad(LightenColor(color2_, 170), color2_, 2, m2, round32(p2 / 100 * (w - 4)), m2, across);
                grad(LightenColor(color_, 150), BlendColors(color_, kBlack, 200), 2, 2, e, round32((h - 3) / 2.0 - 1),
                     across);
            } else {
                grad(LightenColor(color_, 150), BlendColors(color_, kBlack, 180), 2, 2, e, m, across);
                grad(BlendColors(color_, kBlack, 190), color_, 2, m, e, m, across);
            }
            // DrawBevel takes 3 off the left edge, and CalcBarRect has not run for this look to
            // add it.
            client_.left += 3;
            DrawBevel();
            break;
        }
    }
}

// ---- the caption --------------------------------------------------------------------------

void ProgressBar::drawCaption(COLORREF colour) {
    if (caption_.isEmpty() || !hdc_) return;
    QPainter painter(hdc_);
    painter.setFont(font_);
    painter.setPen(QColor(qrgb(TranslateColor(colour))));
    painter.setClipRect(captionRect_);
    painter.drawText(captionRect_, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, caption_);
}

void ProgressBar::DrawBarText() {
    // The caption is set again on every redraw, even when it is not shown. Only style 2 has a
    // text; for the others it is empty, measures 0 wide and makes drawCaption return.
    caption_ = style_ == 2 ? QStringLiteral("Searching..") : QString();
    if (!showText_) return;
    const COLORREF colour = style_ == 6 ? kSilver : kBlack;
    QFontMetrics fm(font_);
    const int w = caption_.isEmpty() ? 0 : fm.horizontalAdvance(caption_);
    const int h = fm.height();
    // Centres the text: 60 pixels of text in a width of 200 start at x = 70.
    const int left = round32(W() / 2.0 - w / 2.0), top = round32(H() / 2.0 - h / 2.0);
    captionRect_ = QRect(left, top, w, h);
    const double x = percent_ / 100.0 * W();
    const bool overBar = (style_ == 6 || style_ == 9) && x > captionRect_.x() + captionRect_.width();
    if (!overBar) drawCaption(colour);
    if (style_ == 6 || style_ == 9) DrawCaptionOnBar();
}

void ProgressBar::DrawCaptionOnBar() {
    const double x = percent_ / 100.0 * W();
    if (x < captionRect_.x()) return;
    const COLORREF colour = style_ == 6 ? TranslateColor(LightenColor(color_, 80)) : kWhite;
    const int left = round32(W() / 2.0 - captionRect_.width() / 2.0);
    captionRect_ = QRect(left, captionRect_.y(), round32(x) - left, captionRect_.height());
    drawCaption(colour);
}

// ---- properties ---------------------------------------------------------------------------

void ProgressBar::announce(const QString& name) {
    // Calling an empty std::function throws, so a control without a listener skips the notice. The
    // setters store the new value first, so a listener that reads it back gets the new one.
    if (PropertyChanged) PropertyChanged(name);
}

void ProgressBar::BrushStyle(std::int32_t v) {
    brushStyle_ = v;
    announce(QStringLiteral("BrushStyle"));
}

void ProgressBar::MetalValue(bool v) {
    metalValue_ = v;
    announce(QStringLiteral("MetalValue"));
    DrawingControlProgressBar();
}

void ProgressBar::Color(COLORREF v) {
    // Stored already translated, because LightenColor and the channel functions work on plain
    // colours only.
    color_ = TranslateColor(v);
    DrawingControlProgressBar();
}

void ProgressBar::Color2(COLORREF v) {
    color2_ = TranslateColor(v);
    DrawingControlProgressBar();
}

void ProgressBar::Image(const QImage& picture) {
    image_ = picture;
    announce(QStringLiteral("Image"));
    DrawingControlProgressBar();
}

void ProgressBar::Min(std::int32_t v) {
    min_ = v;
    announce(QStringLiteral("Min"));
}

// The stored percentage is not worked out again: a new maximum changes what Value() returns, while
// the bar keeps its length.
void ProgressBar::Max(std::int32_t v) {
    max_ = v;
    announce(QStringLiteral("Max"));
}

void ProgressBar::Orientation(std::int32_t v) {
    orientation_ = v;
    announce(QStringLiteral("Orientation"));
    DrawingControlProgressBar();
}

void ProgressBar::Style(std::int32_t v) {
    style_ = v;
    announce(QStringLiteral("Style"));
    DrawingControlProgressBar();
}

void ProgressBar::ShowText(bool v) {
    showText_ = v;
    announce(QStringLiteral("ShowText"));
    DrawingControlProgressBar();
}

namespace {
std::int32_t toPercent(std::int32_t v, std::int32_t max, std::int32_t min) {
    // Thrown before the caller assigns the result, so a maximum of 0 leaves the old percentage in
    // place and starts no redraw.
    if (max == 0) throw rt::VbError(11);
    // Only whole percentages are kept, so fine steps are lost. With Max 200 and Min 0, 50 is
    // stored as 25 and reads back as 50; with Max 1000, 123 is stored as 12 and reads back as 120.
    return rt::RoundToLong(v * 100.0 / max + min);
}
std::int32_t fromPercent(std::int32_t percent, std::int32_t max, std::int32_t min) {
    double v = percent / 100.0 * max;
    if (min > 0) v /= min;
    return rt::RoundToLong(v);
}
}  // namespace

std::int32_t ProgressBar::Value() const { return fromPercent(percent_, max_, min_); }
void ProgressBar::Value(std::int32_t v) {
    percent_ = toPercent(v, max_, min_);
    DrawingControlProgressBar();
}
std::int32_t ProgressBar::Value2() const { return fromPercent(percent2_, max_, min_); }
void ProgressBar::Value2(std::int32_t v) {
    percent2_ = toPercent(v, max_, min_);
    DrawingControlProgressBar();
}

void ProgressBar::WriteProperties(PropertyBag& bag) const {
    bag.WriteProperty("Font", font_, font_);
    bag.WriteProperty("BrushStyle", brushStyle_, 4);
    bag.WriteProperty("Color", color_, kSysHighlight);
    bag.WriteProperty("Image", image_, QImage());
    bag.WriteProperty("Max", max_, 100);
    bag.WriteProperty("Min", min_, 0);
    bag.WriteProperty("Orientation", orientation_, 0);
    bag.WriteProperty("Style", style_, 0);
    bag.WriteProperty("ShowText", showText_, false);
    bag.WriteProperty("Value", percent_, 0);
    bag.WriteProperty("Value2", percent2_, 0);
    bag.WriteProperty("Color2", color2_, 0u);
    bag.WriteProperty("MetalValue", metalValue_, false);
}

void ProgressBar::ReadProperties(const PropertyBag& bag) {
    font_ = bag.ReadProperty("Font", font_).value<QFont>();
    brushStyle_ = bag.ReadProperty("BrushStyle", 4).toInt();
    Color(bag.ReadProperty("Color", kSysHighlight).toUInt());
    Color2(bag.ReadProperty("Color2", kSysHighlight).toUInt());
    image_ = bag.ReadProperty("Image", QImage()).value<QImage>();
    // The limits are set before the two values, because Value and Value2 use them to work out the
    // percentages.
    Max(bag.ReadProperty("Max", 100).toInt());
    Min(bag.ReadProperty("Min", 0).toInt());
    Orientation(bag.ReadProperty("Orientation", 0).toInt());
    Style(bag.ReadProperty("Style", 0).toInt());
    ShowText(bag.ReadProperty("ShowText", false).toBool());
    Value(bag.ReadProperty("Value", 0).toInt());
    Value2(bag.ReadProperty("Value2", 0).toInt());
    metalValue_ = bag.ReadProperty("MetalValue", false).toBool();
}
