// Anchor: a user control that, placed on a form, makes the form's other
// controls follow the form's edges when it is resized. Each control's
// anchoring is a four-letter code at the front of its Tag text, ended by
// "*/" ("T" ties the left, top, right, bottom side; anything else leaves it
// free); the form's Load (plat::forms::LoadForm, or the form's first show)
// takes the codes out of the Tags into a table.
// ppAnchors is the design-time page that sets the four sides of a control.
#pragma once

#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QWidget>
#include <array>
#include <cstdint>

namespace modAnchor {
// The code table of the form loaded last: element i is the code of the
// form's control i, empty when its Tag had no marker.
QStringList& CodeTable();
// The form of the Anchor control initialised or resized last.
QWidget* AnchorForm();
void SetAnchorForm(QWidget* form);
// The form's controls in the order of its control collection.
QList<QWidget*> Controls(QWidget* form);
}  // namespace modAnchor

class Anchor : public QWidget {
public:
    explicit Anchor(QWidget* parent = nullptr);

    // Applies the form's change in size to its controls.
    void DoResize();
    void About();

    QWidget* Frm() const { return frm_; }
    std::int32_t MinHeight() const { return minHeight_; }
    std::int32_t MinWidth() const { return minWidth_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void bind();
    // The parent form's events (watched on the form, see eventFilter).
    void Frm_Load();
    void Frm_Resize() { DoResize(); }

    QPointer<QWidget> frm_;
    std::int32_t minHeight_ = 0, minWidth_ = 0;
    std::int32_t lastHeight_ = 0, lastWidth_ = 0;
    bool sizing_ = false;
};

class ppAnchors : public QWidget {
public:
    explicit ppAnchors(QWidget* parent = nullptr);

    // The page is shown for a selection: lists the anchor form's controls.
    void SelectionChanged();
    void lstCtrls_Click();
    void lblSides_Click(int index);
    void ApplyChanges();
    bool Changed() const { return changed_; }

    QListWidget* lstCtrls;
    QLabel* lblTitle;
    QWidget* picFrame;
    QPushButton* cmdObject;
    std::array<QLabel*, 4> lblSides{};

    // True when the side label is black (tied).
    bool SideTied(int index) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setSide(int index, bool tied);
    bool changed_ = false;
};
