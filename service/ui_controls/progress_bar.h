// ProgressBar: a user control that paints a progress bar in ten looks
// (Style 0 to 9), horizontal or vertical, with one value or (metal look) two,
// an optional caption, a hatch or picture fill and a bevelled frame. Every
// redraw is painted into an off-screen buffer of the control's size (which
// only grows) and reaches the control in one copy.
//
// Drawing follows the platform's GDI rules: rectangles exclude their right
// and bottom edges, lines exclude their end point, colours are COLORREF
// values 0xBBGGRR, and a value with the top bit set is a system colour.
#pragma once

#include <QFont>
#include <QImage>
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <cstdint>
#include <functional>

#include "service/ui_controls/property_bag.h"

class ProgressBar : public QWidget {
public:
    using COLORREF = std::uint32_t;
    // The drawing surface a device context stands for.
    using HDC = QImage*;
    // The window whose client rectangle a redraw fills: a widget.
    using HWND = QWidget*;

    // System colour numbers used here.
    static constexpr COLORREF kSysHighlight = 0x8000000Du;

    explicit ProgressBar(QWidget* parent = nullptr);
    ~ProgressBar() override;

    void DrawingControlProgressBar();
    void DrawLine(std::int32_t X1, std::int32_t Y1, std::int32_t X2, std::int32_t Y2, HDC hDC, COLORREF colour);
    void DrawGradient(COLORREF& colour1, COLORREF& colour2, std::int32_t X, std::int32_t Y, std::int32_t A,
                      std::int32_t B, HDC hDC, bool& horizontal);
    // Copies the back buffer to hDC; a width or height of 0 or less means the buffer's own.
    void pDraw(HDC hDC, std::int32_t sourceX = 0, std::int32_t sourceY = 0, std::int32_t width = 0,
               std::int32_t height = 0, std::int32_t targetX = 0, std::int32_t targetY = 0);

    void BrushStyle(std::int32_t v);
    std::int32_t BrushStyle() const { return brushStyle_; }
    bool MetalValue() const { return metalValue_; }
    void MetalValue(bool v);
    COLORREF Color() const { return color_; }
    void Color(COLORREF v);
    COLORREF Color2() const { return color2_; }
    void Color2(COLORREF v);
    QFont Font() const { return font_; }
    void Font(const QFont& f) { font_ = f; }
    HDC hdc();
    void hdc(HDC ignored);
    // The control itself from the start; a window that is gone (or none)
    // gives an empty client rectangle, so a redraw paints nothing.
    HWND hwnd() const { return hwnd_; }
    void hwnd(HWND window) { hwnd_ = window; }
    QImage Image() const { return image_; }
    void Image(const QImage& picture);
    std::int32_t Min() const { return min_; }
    void Min(std::int32_t v);
    std::int32_t Max() const { return max_; }
    void Max(std::int32_t v);
    std::int32_t Orientation() const { return orientation_; }
    void Orientation(std::int32_t v);
    std::int32_t Style() const { return style_; }
    void Style(std::int32_t v);
    bool ShowText() const { return showText_; }
    void ShowText(bool v);
    // Value: let stores round(v * 100 / Max + Min) as the percentage (error
    // 11 when Max is 0) and redraws; get gives the value of the percentage.
    std::int32_t Value() const;
    void Value(std::int32_t v);
    std::int32_t Value2() const;
    void Value2(std::int32_t v);

    void WriteProperties(PropertyBag& bag) const;
    void ReadProperties(const PropertyBag& bag);

    // ---- for readers of this class and tests
    std::int32_t ValuePercent() const { return percent_; }
    std::int32_t Value2Percent() const { return percent2_; }
    // The off-screen buffer (null when there is none) and what the control shows.
    const QImage* BackBuffer() const { return buffer_.isNull() ? nullptr : &buffer_; }
    const QImage& Screen() const { return screen_; }
    QString Caption() const { return caption_; }
    QRect CaptionRect() const { return captionRect_; }

    static COLORREF TranslateColor(COLORREF c);
    static COLORREF LightenColor(COLORREF c, std::int32_t n);
    static COLORREF BlendColors(COLORREF a, COLORREF b, std::int32_t w);
    static COLORREF SysColor(int index);

    // The container's notice that a saved property changed.
    std::function<void(const QString& name)> PropertyChanged;

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    struct Rect {
        std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    };

    void announce(const QString& name);
    void FillBox(const Rect& r, COLORREF c, HDC h);
    void FrameBox(const Rect& r, COLORREF c, HDC h);
    void DrawEdge(const Rect& r, int edge, HDC h);
    void SetPixelV(HDC h, int x, int y, COLORREF c);
    void CalcBarRect();
    void DrawBar();
    void DrawSegmentGaps();
    void DrawBevel();
    void DrawLook(int look);
    void DrawBarText();
    void DrawCaptionOnBar();
    void drawCaption(COLORREF colour);
    QImage* EnsureBackBuffer(int w, int h);
    void CreateBackBuffer(int w, int h);
    void FreeBackBuffer();
    void screenSize();
    std::int32_t W() const { return client_.right; }
    std::int32_t H() const { return client_.bottom; }

    COLORREF color_ = 0, color2_ = 0;
    HDC hdc_ = nullptr;
    QPointer<QWidget> hwnd_;
    std::int32_t max_ = 100, min_ = 0;
    std::int32_t percent_ = 0, percent2_ = 0;
    bool metalValue_ = false, showText_ = false;
    std::int32_t style_ = 0, orientation_ = 0, brushStyle_ = 0;
    QImage image_;
    bool bufferInUse_ = false;
    QImage buffer_;
    QImage screen_;
    QFont font_;
    Rect client_, bar_, gap_;
    QRect captionRect_;
    QString caption_;
    double fraction_ = 0;
    std::int32_t blockWidth_ = 0, gapWidth_ = 2;
    bool initializing_ = true;
};
