/*
 * Builds the form that owns the preview controls, draws its built-in pictures and plays sound
 * files through an external player. A label's picture is kept as a QImage in its "Picture"
 * property beside the pixmap shown, so the dialog hook can repaint it at another size through
 * PictureOf and SetPicture. The buttons and the check box work on the state in mDialog: the
 * current file comes from there, and the chosen name and the stretch flag go back to it.
 */
#include "service/ui_controls/preview_form.h"

#include <QApplication>
#include <QPainter>

#include "platform/forms/twips.h"
#include "service/ui_controls/dialog_hook.h"

using plat::forms::TwipsRect;

namespace {

// Returns the widget with its own type, so that creating, naming and storing it fit in one
// statement.
template <class T>
T* named(T* w, const char* name) {
    w->setObjectName(QString::fromLatin1(name));
    return w;
}

// The built-in pictures: a play triangle, a stop square and the style 6
// sample (a soft ramp of 120 by 226 pixels).
QImage playPicture() {
    QImage p(16, 16, QImage::Format_ARGB32);
    p.fill(Qt::transparent);
    QPainter g(&p);
    g.setBrush(QColor(0, 128, 0));
    g.setPen(Qt::NoPen);
    const QPoint tri[] = {{4, 2}, {13, 8}, {4, 14}};
    g.drawPolygon(tri, 3);
    return p;
}
QImage stopPicture() {
    QImage p(16, 16, QImage::Format_ARGB32);
    p.fill(Qt::transparent);
    QPainter g(&p);
    g.fillRect(3, 3, 10, 10, QColor(160, 0, 0));
    return p;
}
QImage samplePicture() {
    QImage sample(120, 226, QImage::Format_RGB32);
    // Red grows by 1 per column and green by 1 per two rows: from (40, 80, 200) at the top left to
    // (159, 192, 200) at the bottom right, so no channel passes 255.
    for (int y = 0; y < sample.height(); ++y)
        for (int x = 0; x < sample.width(); ++x) sample.setPixel(x, y, qRgb(40 + x, 80 + y / 2, 200));
    return sample;
}

}  // namespace

frmControls::frmControls(QWidget* parent) : QWidget(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint) {
    setObjectName(QStringLiteral("frmControls"));
    setWindowTitle(QStringLiteral("frmControls"));
    setFixedSize(TwipsRect(0, 0, 7455, 6765).size());
    Text1 = named(new QTextEdit(this), "Text1");
    Text1->setPlainText(QStringLiteral("Text1"));
    Text1->setAlignment(Qt::AlignCenter);
    Text1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // palette() gives a reference to the widget's palette, so a copy is changed and then set.
    QPalette blue = Text1->palette();
    blue.setColor(QPalette::Text, QColor(0, 0, 255));  // 0xFF0000 as a COLORREF
    Text1->setPalette(blue);
    Picture1 = named(new QLabel(this), "Picture1");
    cmdOK = named(new QPushButton(QStringLiteral("OK"), this), "cmdOK");
    cmdCancel = named(new QPushButton(QStringLiteral("Cancel"), this), "cmdCancel");
    txtNewSkin = named(new QLineEdit(QStringLiteral("txtNewSkin"), this), "txtNewSkin");
    lblSkinName = named(new QLabel(QStringLiteral("Skin name:"), this), "lblSkinName");
    lblSkinName->setAlignment(Qt::AlignCenter);
    picPreview = named(new QLabel(this), "picPreview");
    picPreview->setGeometry(TwipsRect(120, 120, 600, 600));
    picTemp = named(new QLabel(this), "picTemp");
    picTemp->setGeometry(TwipsRect(840, 120, 600, 600));
    chkPreview = named(new QCheckBox(QStringLiteral("Stretch"), this), "chkPreview");
    imgPlay = named(new QLabel(this), "imgPlay");
    SetPicture(imgPlay, playPicture(), true);
    imgStop = named(new QLabel(this), "imgStop");
    SetPicture(imgStop, stopPicture(), true);
    Image4 = named(new QLabel(this), "Image4");
    SetPicture(Image4, samplePicture(), true);
    cmdPlay = named(new QToolButton(this), "cmdPlay");
    // Reads the picture back from imgPlay, so this must come after the SetPicture call for that
    // label.
    cmdPlay->setIcon(QPixmap::fromImage(PictureOf(imgPlay)));
    cmdPlay->setToolTip(QStringLiteral("PLAY"));
    cmdPlay->resize(24, 24);
    // Both buttons hide the form instead of destroying it, so the Tag, the text and the controls
    // can still be read afterwards.
    connect(cmdOK, &QPushButton::clicked, this, [this] {
        cmdOK->setProperty("Tag", QStringLiteral("OK"));
        mDialog::ChosenName() = txtNewSkin->text();
        hide();
    });
    connect(cmdCancel, &QPushButton::clicked, this, [this] {
        cmdCancel->setProperty("Tag", QStringLiteral("CANCEL"));
        // OK with an empty text box leaves the name empty too, so the name alone does not tell
        // Cancel from OK.
        mDialog::ChosenName().clear();
        hide();
    });
    // clicked comes from the user's action only; a setChecked call in code does not redraw the
    // preview.
    connect(chkPreview, &QCheckBox::clicked, this, [this] { chkPreview_Click(); });
    connect(cmdPlay, &QToolButton::clicked, this, [this] {
        if (!mDialog::CurrentFile().isEmpty()) pPlaySound(mDialog::CurrentFile());
    });
}

QImage frmControls::PictureOf(const QLabel* box) { return box ? box->property("Picture").value<QImage>() : QImage(); }

// A null picture clears the label but leaves its size alone, even with autoSize.
void frmControls::SetPicture(QLabel* box, const QImage& picture, bool autoSize) {
    if (!box) return;
    box->setProperty("Picture", picture);
    box->setPixmap(picture.isNull() ? QPixmap() : QPixmap::fromImage(picture));
    if (autoSize && !picture.isNull()) box->resize(picture.size());
}

void frmControls::chkPreview_Click() {
    mDialog::StretchFlag() = chkPreview->isChecked() ? 1 : 0;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // PicturePreview fails when the scratch or the preview box is not set; the tooltip, which
    // holds a file size, is then cleared.
    if (!mDialog::PicturePreview() && mDialog::PreviewBox()) mDialog::PreviewBox()->setToolTip(QString());
    QApplication::restoreOverrideCursor();
}

void frmControls::pPlaySound(const QString& fileName) {
    // Played without waiting (ALSA's player); a PC without one stays silent.
    pStopSound();
    // The previous player has been stopped and deleted by now, so at most one runs; the form is
    // its parent and deletes it at the end.
    player_ = new QProcess(this);
    player_->setStandardInputFile(QProcess::nullDevice());
    player_->start(QStringLiteral("aplay"), {QStringLiteral("-q"), fileName});
}

void frmControls::pStopSound() {
    if (!player_) return;
    // A player that has already finished is still held here, and kill does nothing to it. For a
    // running one the wait lasts at most a second, and the pointer is cleared so that the next
    // call returns at once.
    player_->kill();
    player_->waitForFinished(1000);
    delete player_;
    player_ = nullptr;
}
