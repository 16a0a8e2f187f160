// frmControls: the hidden form that owns the controls the common dialogs
// borrow for their previews (picture boxes, the "Stretch" box, the font
// sample, the audio style's play button), a skin-name box with OK and
// Cancel, and two sound routines.
#pragma once

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTextEdit>
#include <QToolButton>
#include <QWidget>

class frmControls : public QWidget {
public:
    explicit frmControls(QWidget* parent = nullptr);

    // Plays a wave file without waiting; stops the sound that is playing.
    void pPlaySound(const QString& fileName);
    void pStopSound();

    QTextEdit* Text1;
    QLabel* Picture1;
    QPushButton* cmdOK;
    QPushButton* cmdCancel;
    QLineEdit* txtNewSkin;
    QLabel* lblSkinName;
    QLabel* picPreview;
    QLabel* picTemp;
    QCheckBox* chkPreview;
    QLabel* imgPlay;
    QLabel* imgStop;
    QLabel* Image4;
    // The audio style's play control: plays the file chosen in the dialog.
    QToolButton* cmdPlay;

    // Picture boxes hold their picture here (picTemp sizes itself to it).
    static QImage PictureOf(const QLabel* box);
    static void SetPicture(QLabel* box, const QImage& picture, bool autoSize);

private:
    void chkPreview_Click();
    QPointer<QProcess> player_;
};
