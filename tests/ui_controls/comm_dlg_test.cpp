#include <gtest/gtest.h>

#include <QApplication>
#include <QColorDialog>
#include <QDialogButtonBox>
#include <QFontDialog>
#include <QLineEdit>
#include <QTemporaryDir>

#include "platform/core/prompter.h"
#include "service/ui_controls/comm_dlg.h"

namespace {

class CommDlgTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "comm_dlg_test";
        static char* argv[] = {name, nullptr};
        if (!QApplication::instance()) new QApplication(argc, argv);
    }
    QTemporaryDir dir;
    QWidget form;
    std::vector<plat::Prompt> boxes;
    int answer = plat::IDOK;
    void SetUp() override {
        plat::SetPromptHandler([this](const plat::Prompt& p) {
            boxes.push_back(p);
            return p.buttons == plat::MB_YESNO ? answer : static_cast<int>(plat::IDOK);
        });
    }
    void TearDown() override {
        plat::SetPromptHandler({});
        mDialog::SetDialogDriver({});
        mDialog::Style() = 0;
    }
    QString picture(const char* name, QSize size, QRgb colour) {
        QImage img(size, QImage::Format_RGB32);
        img.fill(colour);
        QString path = dir.path() + "/" + name;
        img.save(path);
        return path;
    }
    // Chooses `path` in the file dialog and presses its accept button.
    static void choose(QDialog* d, const QString& path) {
        auto* f = qobject_cast<QFileDialog*>(d);
        ASSERT_NE(f, nullptr);
        auto* edit = f->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(edit, nullptr);
        edit->setText(path);  // typed into the file-name box
        QApplication::processEvents();
        static_cast<QDialog*>(f)->accept();
    }
};

}  // namespace

TEST_F(CommDlgTest, FilterFromFileTypes) {
    clsCommDlg c;
    const QChar nul(0);
    struct Case { std::int32_t bits; QString filter; } cases[] = {
        {1, QString("All files (*.*)") + nul + "*.*"},
        {3, QString("Bitmap images (*.bmp)") + nul + "*.bmp"},
        {0, QString("All files (*.*)") + nul + "*.*"},
        {4096, QString("All files (*.*)") + nul + "*.*"},
        {0x402, QString("Bitmap images (*.bmp)") + nul + "*.bmp" + nul + "Wave audio files (*.wav)" + nul + "*.wav"},
    };
    for (const Case& k : cases) {
        c.Filter2(k.bits);
        EXPECT_EQ(c.Filter, k.filter) << k.bits;
        EXPECT_EQ(c.Filter2(), k.bits);
    }
    EXPECT_EQ(NameFilters(cases[4].filter), QStringList({"Bitmap images (*.bmp)", "Wave audio files (*.wav)"}));
}

TEST_F(CommDlgTest, PlainStyleHasNoHook) {
    QString path = picture("a.png", {10, 10}, qRgb(1, 2, 3));
    clsCommDlg c;
    c.InitDir = dir.path();
    mDialog::SetDialogDriver([&](QDialog* d) { choose(d, path); });
    EXPECT_EQ(c.ShowOpen(&form), path);
    EXPECT_EQ(c.Flags, 0);
    EXPECT_EQ(c.FileName, path);
    EXPECT_TRUE(boxes.empty());  // the hook's "Hai premuto Apri..." needs the hook
    mDialog::SetDialogDriver([](QDialog* d) { d->reject(); });
    EXPECT_EQ(c.ShowOpen(&form), "");
}

TEST_F(CommDlgTest, DeleteStyleAsksAndMayKeepTheDialogOpen) {
    QString path = picture("victim.png", {10, 10}, qRgb(1, 2, 3));
    clsCommDlg c;
    c.Style(3);
    EXPECT_EQ(mDialog::Style(), 3);
    c.InitDir = dir.path();
    bool stayedOpen = false;
    QString okText;
    mDialog::SetDialogDriver([&](QDialog* d) {
        auto* f = qobject_cast<QFileDialog*>(d);
        okText = f->labelText(QFileDialog::Accept);
        answer = plat::IDNO;
        choose(d, path);
        stayedOpen = d->isVisible();
        answer = plat::IDYES;
        choose(d, path);
    });
    EXPECT_EQ(c.ShowOpen(&form), path);
    EXPECT_EQ(c.Flags, clsCommDlg::kOpenFlags);
    EXPECT_EQ(c.DialogTitle, "Select the file to delete");
    EXPECT_EQ(okText, "Delete");
    EXPECT_TRUE(stayedOpen);
    ASSERT_EQ(boxes.size(), 4u);
    EXPECT_EQ(boxes[0].title, "Finestra di Eliminazione");
    EXPECT_EQ(boxes[0].text, "Sicuri di voler eliminare il file \r\n" + path.toUpper() +
                                 "?\r\n\r\n(Tranquilli. E' solo un esempio!)");
    EXPECT_EQ(boxes[1].text, "Il file NON ?stato eliminato!");
    EXPECT_EQ(boxes[3].text, "Ora cancello il file!");
    const std::vector<int> icons = {boxes[0].icon, boxes[1].icon, boxes[3].icon};
    EXPECT_EQ(icons, (std::vector<int>{plat::MB_ICONWARNING, plat::MB_ICONNONE, plat::MB_ICONERROR}));
    EXPECT_TRUE(QFile::exists(path));  // nothing is deleted
}

TEST_F(CommDlgTest, PicturePreviewStretchedOrNatural) {
    QString big = picture("big.png", {400, 300}, qRgb(200, 0, 0));
    clsCommDlg c;
    c.Style(1);
    c.InitDir = dir.path();
    QImage natural, stretched;
    QSize previewSize;
    mDialog::SetDialogDriver([&](QDialog* d) {
        auto* f = qobject_cast<QFileDialog*>(d);
        ASSERT_NE(mDialog::PreviewBox(), nullptr);
        EXPECT_EQ(mDialog::PreviewBox()->parentWidget(), d);  // borrowed into the dialog
        mDialog::CurrentFile() = big;
        mDialog::PicturePreview();
        natural = frmControls::PictureOf(mDialog::PreviewBox());
        mDialog::StretchBox()->setChecked(true);
        mDialog::PicturePreview();
        stretched = frmControls::PictureOf(mDialog::PreviewBox());
        previewSize = mDialog::PreviewBox()->size();
        EXPECT_EQ(mDialog::PreviewBox()->toolTip(), QString::number(QFileInfo(big).size()));
        choose(f, big);
    });
    EXPECT_EQ(c.ShowOpen(&form), big);
    ASSERT_FALSE(natural.isNull());
    ASSERT_FALSE(stretched.isNull());
    // A preview smaller than the picture: both fill it, but only the stretched
    // one is the whole picture scaled; the natural one is its top-left part.
    EXPECT_EQ(natural.pixel(0, 0), qRgb(200, 0, 0));
    EXPECT_EQ(stretched.pixel(previewSize.width() - 1, previewSize.height() - 1), qRgb(200, 0, 0));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Hai premuto Apri...");
    EXPECT_EQ(boxes[0].icon, plat::MB_ICONINFORMATION);
    EXPECT_EQ(mDialog::PreviewForm(), nullptr);  // unloaded after the dialog
    EXPECT_EQ(mDialog::CurrentFile(), big);      // stays set after the dialog
}

TEST_F(CommDlgTest, SaveDialogTakesTitleAsName) {
    clsCommDlg c;
    c.Style(1);
    c.InitDir = dir.path();
    c.DialogTitle = "record";
    QString title;
    mDialog::SetDialogDriver([&](QDialog* d) {
        title = d->windowTitle();
        d->accept();
    });
    QString chosen = c.ShowSave(&form);
    EXPECT_EQ(title, "Save File");
    EXPECT_EQ(c.Flags, clsCommDlg::kSaveFlags);
    EXPECT_EQ(QFileInfo(chosen).fileName(), "record.wav");
    EXPECT_EQ(c.FileName, chosen);
    mDialog::SetDialogDriver([](QDialog* d) { d->reject(); });
    EXPECT_EQ(c.ShowSave(&form), "");
}

TEST_F(CommDlgTest, ColourDialog) {
    clsCommDlg c;
    QColor start;
    mDialog::SetDialogDriver([&](QDialog* d) {
        auto* cd = qobject_cast<QColorDialog*>(d);
        start = cd->currentColor();
        cd->setCurrentColor(QColor(0x10, 0x20, 0x30));
        d->accept();
    });
    form.setProperty("BackColor", static_cast<int>(0x8000000F));  // a system colour: starts on black
    EXPECT_EQ(c.ShowColor(&form), 0x302010);
    EXPECT_EQ(start, QColor(Qt::black));
    form.setProperty("BackColor", 0x0000FF);
    c.ShowColor(&form);
    EXPECT_EQ(start, QColor(255, 0, 0));
    EXPECT_EQ(QColorDialog::customColor(5), QColor(Qt::white));
    mDialog::SetDialogDriver([](QDialog* d) { d->reject(); });
    EXPECT_EQ(c.ShowColor(&form), 3);
}

TEST_F(CommDlgTest, FontDialogSampleInStyleFour) {
    clsCommDlg c;
    c.Style(4);
    QString sampleText;
    QFont restyled;
    mDialog::SetDialogDriver([&](QDialog* d) {
        auto* fd = qobject_cast<QFontDialog*>(d);
        QTextEdit* sample = mDialog::SampleBox();
        ASSERT_NE(sample, nullptr);
        EXPECT_EQ(sample->parentWidget(), d);
        sampleText = sample->toPlainText();
        QFont f = fd->currentFont();
        f.setItalic(true);
        fd->setCurrentFont(f);
        auto* apply = d->findChild<QPushButton*>("cmdApply");
        ASSERT_NE(apply, nullptr);
        apply->click();
        restyled = sample->font();
        d->accept();
    });
    QString face = c.ShowFont(&form);
    EXPECT_FALSE(face.isEmpty());
    EXPECT_EQ(sampleText, "ABCDEFGHILMNOPQRSTUVWXYZ\nabcdefghilmnopqrstuvwxyz\n0123456789");
    EXPECT_TRUE(restyled.italic());
    EXPECT_EQ(mDialog::PreviewForm(), nullptr);
    mDialog::SetDialogDriver([](QDialog* d) { d->reject(); });
    EXPECT_EQ(c.ShowFont(&form), "");
}

TEST_F(CommDlgTest, PreviewFormButtons) {
    frmControls f;
    f.txtNewSkin->setText("blue");
    f.cmdOK->click();
    EXPECT_EQ(mDialog::ChosenName(), "blue");
    EXPECT_EQ(f.cmdOK->property("Tag").toString(), "OK");
    f.cmdCancel->click();
    EXPECT_EQ(mDialog::ChosenName(), "");
    EXPECT_EQ(f.cmdCancel->property("Tag").toString(), "CANCEL");
    EXPECT_EQ(frmControls::PictureOf(f.Image4).size(), QSize(120, 226));
    EXPECT_EQ(mDialog::TrimAtNul(QString("ab") + QChar(0) + "cd"), "ab");
}
