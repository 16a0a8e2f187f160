/*
 * Keeps a form's controls in step with its edges by watching the form through an event filter. On
 * the form's Load, Anchor moves the four-letter codes from the control Tags into one shared table;
 * on a Resize, DoResize compares the new size with the last one and moves or stretches the
 * controls by the difference. Table and controls are matched by position in the list from
 * modAnchor::Controls, so that order has to stay the same between Load and Resize. ppAnchors edits
 * the codes in the Tags of the current anchor form, and its edits reach the table at the next
 * Load.
 */
#include "service/ui_controls/anchor.h"

#include <QEvent>
#include <QMouseEvent>

#include "platform/core/prompter.h"
#include "platform/forms/controls.h"
#include "platform/forms/twips.h"

using namespace plat::forms;

namespace modAnchor {

namespace {
QStringList g_codes;
// A QPointer turns null when the form is destroyed; Controls then gets null and returns an empty
// list, so the page finds nothing to edit.
QPointer<QWidget> g_form;
}  // namespace

QStringList& CodeTable() { return g_codes; }
QWidget* AnchorForm() { return g_form; }
void SetAnchorForm(QWidget* form) { g_form = form; }

// Searches the whole tree below the form, so controls inside frames are listed too. The Anchor has
// a name of its own and therefore takes a place in the list.
QList<QWidget*> Controls(QWidget* form) {
    QList<QWidget*> out;
    if (!form) return out;
    for (QWidget* w : form->findChildren<QWidget*>()) {
        // Controls have names; the toolkit's own parts of a control do not count.
        if (w->objectName().isEmpty() || w->objectName().startsWith(QLatin1String("qt_"))) continue;
        out << w;
    }
    return out;
}

}  // namespace modAnchor

// ---- Anchor -------------------------------------------------------------------------------

Anchor::Anchor(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("Anchor1"));
    bind();  // Initialize
}

// Moves the event filter when the top-level window has changed, for instance after a new parent
// was set. The old form has to lose the filter first, or its events would still arrive here. The
// shared anchor form is set even if nothing changed, so the Anchor bound last wins.
void Anchor::bind() {
    QWidget* form = parentWidget() ? parentWidget()->window() : nullptr;
    if (form != frm_) {
        if (frm_) frm_->removeEventFilter(this);
        frm_ = form;
        if (frm_) frm_->installEventFilter(this);
    }
    modAnchor::SetAnchorForm(frm_);
}

void Anchor::resizeEvent(QResizeEvent*) {
    bind();
    // The resize below can raise another resize event; the flag ends that inner call before it
    // resizes again.
    if (sizing_) return;
    sizing_ = true;
    resize(TwipsToPixels(480), TwipsToPixels(465));
    sizing_ = false;
}

// The parent form's events: its Load and its Resize.
bool Anchor::eventFilter(QObject* watched, QEvent* event) {
    if (watched == frm_) {
        if (IsFormLoad(frm_, event)) Frm_Load();
        else if (event->type() == QEvent::Resize) Frm_Resize();
    }
    return QWidget::eventFilter(watched, event);
}

void Anchor::Frm_Load() {
    bind();
    if (!frm_) return;
    const QList<QWidget*> controls = modAnchor::Controls(frm_);
    QStringList& codes = modAnchor::CodeTable();
    codes = QStringList();
    // The table gets one slot more than there are controls, and they start empty, so a control
    // without a marker has a code that ties nothing.
    for (qsizetype i = 0; i <= controls.size(); ++i) codes << QString();
    for (qsizetype i = 0; i < controls.size(); ++i) {
        QString tag = Tag(controls[i]);
        if (!tag.contains(QLatin1String("*/"))) continue;
        codes[i] = tag.left(4);
        // Shorter than the code and its marker: the shortening fails and
        // the Tag keeps its text.
        if (tag.size() >= 6) SetTag(controls[i], tag.mid(6));
    }
}

void Anchor::DoResize() {
    if (!frm_) return;
    QWidget* form = frm_;
    // The size of a minimized form must not be recorded, or restoring it would shift the controls
    // by a false difference.
    if (form->isMinimized()) return;
    // The minimum is 0 until the first pass has recorded a size. If setting the size raises a
    // Resize at once, the inner call updates the last sizes and the outer one goes on with a
    // difference of 0.
    if (HeightTwips(form) <= minHeight_) SetHeightTwips(form, minHeight_);
    if (WidthTwips(form) <= minWidth_) SetWidthTwips(form, minWidth_);
    const std::int32_t height = HeightTwips(form), width = WidthTwips(form);
    const std::int32_t dH = height - lastHeight_, dW = width - lastWidth_;
    if (lastHeight_ != 0 && lastWidth_ != 0) {
        const QList<QWidget*> controls = modAnchor::Controls(form);
        const QStringList& codes = modAnchor::CodeTable();
        for (qsizetype i = 0; i < controls.size(); ++i) {
            // Controls beyond the end of the table have no code and stay where they are.
            if (i >= codes.size()) continue;
            const QString code = codes[i];
            QWidget* c = controls[i];
            auto letter = [&](int k) { return code.size() > k && code[k] == 'T'; };
            // A tied bottom stretches the control if the top is tied too, otherwise moves it;
            // right and left work alike. When the form widens from 6000 to 6600 twips, dW is 600:
            // "TTTF" makes the control 600 wider, "FTTF" moves it 600 to the right, and "TTFF"
            // leaves it alone.
            if (letter(3)) {
                if (letter(1)) SetHeightTwips(c, HeightTwips(c) + dH);
                else SetTopTwips(c, TopTwips(c) + dH);
            }
            if (letter(2)) {
                if (letter(0)) SetWidthTwips(c, WidthTwips(c) + dW);
                else SetLeftTwips(c, LeftTwips(c) + dW);
            }
        }
    } else {
        // The first size seen becomes the smallest the form may take; no control moves in that
        // pass.
        minHeight_ = height;
        minWidth_ = width;
    }
    lastHeight_ = height;
    lastWidth_ = width;
    modAnchor::SetAnchorForm(form);
}

void Anchor::About() {
    plat::MessageBox(plat::Prompt{QStringLiteral("Anchor - anchoring property add-in, version 2.0") + '\r' +
                                      QStringLiteral("Written for the forms of this program"),
                                  QStringLiteral("About Anchor"), plat::MB_OK, plat::IDOK});
}

// ---- ppAnchors ----------------------------------------------------------------------------

ppAnchors::ppAnchors(QWidget* parent) : QWidget(parent) {
    setWindowTitle(QStringLiteral("Anchors"));
    SetTwipsGeometry(this, 0, 0, 5445, 2940);
    lblTitle = new QLabel(QStringLiteral("Select an object, set anchors and then click Apply"), this);
    lblTitle->setObjectName(QStringLiteral("lblTitle"));
    SetTwipsGeometry(lblTitle, 120, 60, 5200, 255);
    lstCtrls = new QListWidget(this);
    lstCtrls->setObjectName(QStringLiteral("lstCtrls"));
    lstCtrls->setSortingEnabled(true);
    SetTwipsGeometry(lstCtrls, 120, 420, 2400, 2340);
    picFrame = new QWidget(this);
    picFrame->setObjectName(QStringLiteral("picFrame"));
    SetTwipsGeometry(picFrame, 2760, 420, 2520, 2340);
    cmdObject = new QPushButton(picFrame);
    cmdObject->setObjectName(QStringLiteral("cmdObject"));
    cmdObject->setEnabled(false);
    SetTwipsGeometry(cmdObject, 780, 780, 960, 780);
    // The order left, top, right, bottom is that of the code letters, so index j stands for both
    // the label and the letter.
    const QRect places[4] = {TwipsRect(120, 1080, 540, 180), TwipsRect(1170, 120, 180, 540),
                             TwipsRect(1860, 1080, 540, 180), TwipsRect(1170, 1680, 180, 540)};
    for (int j = 0; j < 4; ++j) {
        QLabel* l = new QLabel(picFrame);
        l->setObjectName(QStringLiteral("lblSides"));
        l->setProperty("Index", j);
        l->setFrameShape(QFrame::Box);
        l->setAutoFillBackground(true);
        l->setGeometry(places[j]);
        l->installEventFilter(this);
        lblSides[static_cast<size_t>(j)] = l;
        // Needed as a start value: a missing BackColor property would read as 0, which SideTied
        // takes for tied.
        setSide(j, false);
    }
    connect(lstCtrls, &QListWidget::currentRowChanged, this, [this] { lstCtrls_Click(); });
}

void ppAnchors::setSide(int index, bool tied) {
    QLabel* l = lblSides[static_cast<size_t>(index)];
    QPalette p = l->palette();
    p.setColor(QPalette::Window, tied ? Qt::black : Qt::white);
    l->setPalette(p);
    l->setProperty("BackColor", tied ? 0 : 0xFFFFFF);
}

bool ppAnchors::SideTied(int index) const {
    return lblSides[static_cast<size_t>(index)]->property("BackColor").toInt() == 0;
}

bool ppAnchors::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease) {
        for (int j = 0; j < 4; ++j)
            if (watched == lblSides[static_cast<size_t>(j)]) lblSides_Click(j);
    }
    return QWidget::eventFilter(watched, event);
}

void ppAnchors::SelectionChanged() {
    QWidget* form = modAnchor::AnchorForm();
    // Filling the list changes the current row; with signals blocked, lstCtrls_Click runs once, at
    // the end, on the finished list.
    const QSignalBlocker block(lstCtrls);
    lstCtrls->clear();
    for (QWidget* c : modAnchor::Controls(form)) {
        lstCtrls->addItem(c->objectName());
        if (!Tag(c).contains(QLatin1String("*/"))) SetTag(c, QStringLiteral("TTFF*/") + Tag(c));
    }
    if (lstCtrls->count() > 0) lstCtrls->setCurrentRow(0);
    lstCtrls_Click();
}

void ppAnchors::lstCtrls_Click() {
    QListWidgetItem* item = lstCtrls->currentItem();
    if (!item) return;
    const QString name = item->text();
    for (QWidget* c : modAnchor::Controls(modAnchor::AnchorForm())) {
        // The name is the key, so controls sharing a name are all visited: the last one decides
        // what is shown, and ApplyChanges writes to them all.
        if (c->objectName() != name) continue;
        const QString tag = Tag(c);
        for (int j = 0; j < 4; ++j) setSide(j, tag.size() > j && tag[j] == 'T');
    }
}

void ppAnchors::lblSides_Click(int index) {
    changed_ = true;
    setSide(index, !SideTied(index));
}

void ppAnchors::ApplyChanges() {
    QListWidgetItem* item = lstCtrls->currentItem();
    if (!item) return;
    const QString name = item->text();
    for (QWidget* c : modAnchor::Controls(modAnchor::AnchorForm())) {
        if (c->objectName() != name) continue;
        QString tag = Tag(c).mid(4);
        for (int j = 3; j >= 0; --j) tag.prepend(SideTied(j) ? 'T' : 'F');
        SetTag(c, tag);
    }
    changed_ = false;
}
