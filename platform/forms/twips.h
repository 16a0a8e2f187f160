// Twips, the form runtime's unit of length: 1440 to the inch, so 15 to a
// pixel at the 96 dots per inch the forms were laid out for. Qt's
// device-independent pixels are those 96-dpi pixels, so high-dpi screens
// scale the forms as a whole.
#pragma once

#include <QRect>
#include <QWidget>

namespace plat::forms {

constexpr int kTwipsPerPixel = 15;

// Rounds to the nearest pixel, halves away from zero.
constexpr int TwipsToPixels(int twips) {
    return twips >= 0 ? (twips + kTwipsPerPixel / 2) / kTwipsPerPixel
                      : -((-twips + kTwipsPerPixel / 2) / kTwipsPerPixel);
}
constexpr int PixelsToTwips(int pixels) { return pixels * kTwipsPerPixel; }

inline QRect TwipsRect(int left, int top, int width, int height) {
    return QRect(TwipsToPixels(left), TwipsToPixels(top), TwipsToPixels(width), TwipsToPixels(height));
}

// Geometry of a control in twips, relative to its container, as the form
// code reads and writes it (Left, Top, Width, Height).
inline void SetTwipsGeometry(QWidget* w, int left, int top, int width, int height) {
    w->setGeometry(TwipsRect(left, top, width, height));
}
inline int LeftTwips(const QWidget* w) { return PixelsToTwips(w->x()); }
inline int TopTwips(const QWidget* w) { return PixelsToTwips(w->y()); }
inline int WidthTwips(const QWidget* w) { return PixelsToTwips(w->width()); }
inline int HeightTwips(const QWidget* w) { return PixelsToTwips(w->height()); }
inline void SetLeftTwips(QWidget* w, int left) { w->move(TwipsToPixels(left), w->y()); }
inline void SetTopTwips(QWidget* w, int top) { w->move(w->x(), TwipsToPixels(top)); }
inline void SetHeightTwips(QWidget* w, int height) { w->resize(w->width(), TwipsToPixels(height)); }
inline void SetWidthTwips(QWidget* w, int width) { w->resize(TwipsToPixels(width), w->height()); }

}  // namespace plat::forms
