/*
 * Runs the file, colour and font dialogs of clsCommDlg without a user and checks what its numbered
 * styles add to them. A test sets the style and fields, installs a driver with SetDialogDriver and
 * calls a Show method; the driver is handed the running dialog, inspects or operates it, and ends
 * it with accept or reject. Controls borrowed from the preview form, such as the preview and
 * sample boxes, are there just while the dialog runs, so drivers copy what they need into locals
 * that the test checks afterwards. Message boxes go to a recording handler. Style, stretch flag,
 * driver and handler are global, so the fixture resets them after each test.
 */
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAbstractProxyModel>
#include <QApplication>
#include <QColorDialog>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFontDialog>
#include <QLineEdit>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <unistd.h>

#include "platform/forms/twips.h"

#include "platform/core/prompter.h"
#include "service/ui_controls/comm_dlg.h"

namespace {

class CommDlgTest : public ::testing::Test {
protected:
    // A process may have one QApplication at a time, and it refers to argc and argv for its whole
    // life, hence the check for an instance and the static variables.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "comm_dlg_test";
        static char* argv[] = {name, nullptr};
        if (!QApplication::instance()) new QApplication(argc, argv);
    }
    QTemporaryDir dir;
    QWidget form;
    std::vector<plat::Prompt> boxes;
    // The reply to Yes/No boxes. It is read when the box comes up, so a driver can change it
    // between two attempts in the same dialog; other boxes get OK.
    int answer = plat::IDOK;
    void SetUp() override {
        plat::SetPromptHandler([this](const plat::Prompt& p) {
            boxes.push_back(p);
            return p.buttons == plat::MB_YESNO ? answer : static_cast<int>(plat::IDOK);
        });
    }
    // The prompt handler captures `this` and the drivers capture locals of the test body, so
    // neither may stay installed. Style and StretchFlag are globals that would carry over into the
    // next test.
    void TearDown() override {
        plat::SetPromptHandler({});
        mDialog::SetDialogDriver({});
        mDialog::Style() = 0;
        mDialog::StretchFlag() = 0;
    }
    // The file format follows from the extension in `name`. The tests use PNG, which is lossless,
    // so colours can be compared exactly.
    QString picture(const char* name, QSize size, QRgb colour) {
        QImage img(size, QImage::Format_RGB32);
        img.fill(colour);
        QString path = dir.path() + "/" + name;
        img.save(path);
        return path;
    }
    // The four bytes are the same whatever the extension; the tests that use these files depend on
    // their names and on the list not being empty.
    void writeFile(const char* name) {
        QFile f(dir.path() + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("RIFF");
    }
    // Chooses `path` in the file dialog and presses its accept button.
    static void choose(QDialog* d, const QString& path) {
        // The child looked up below belongs to Qt's own file dialog; a native one would have no
        // such widget. A failed ASSERT leaves this helper but not the driver that called it.
        auto* f = qobject_cast<QFileDialog*>(d);
        ASSERT_NE(f, nullptr);
        auto* edit = f->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(edit, nullptr);
        edit->setText(path);  // typed into the file-name box
        QApplication::processEvents();
        // QFileDialog makes accept() protected while QDialog has it public, so the call goes
        // through the base and still reaches the override. The dialog may refuse and stay open,
        // which callers check with isVisible().
        static_cast<QDialog*>(f)->accept();
    }
};

}  // namespace

TEST_F(CommDlgTest, FilterFromFileTypes) {
    clsCommDlg c;
    // The nul is added as a QChar because a string literal would be cut at an embedded nul.
    const QChar nul(0);
    // Bits 2 to 0x800 pick the eleven file types, giving pairs of description and pattern parted
    // by nuls. 0x402 is 0x400 (wave) plus 2 (bitmap). Bit 1 counts just when no type is picked,
    // and bits from 0x1000 up name no type: 4096 alone falls back to all files, 0x1002 gives
    // bitmaps.
    struct Case { std::int32_t bits; QString filter; } cases[] = {
        {1, QString("All files (*.*)") + nul + "*.*"},
        {3, QString("Bitmap images (*.bmp)") + nul + "*.bmp"},
        {0, QString("All files (*.*)") + nul + "*.*"},
        {4096, QString("All files (*.*)") + nul + "*.*"},
        {0x402, QString("Bitmap images (*.bmp)") + nul + "*.bmp" + nul + "Wave audio files (*.wav)" + nul + "*.wav"},
        {0x1002, QString("Bitmap images (*.bmp)") + nul + "*.bmp"},
        // Every type, bit 1 ignored, in the order of the bits.
        {0xFFF, QStringList({"Bitmap images (*.bmp)", "*.bmp", "Word documents (*.doc)", "*.doc",
                             "Enhanced Metafile (*.emf)", "*.emf", "Applications (*.exe)", "*.exe", "GIF images (*.gif)",
                             "*.gif", "Icon images (*.ico)", "*.ico", "JPG images (*.jpg)", "*.jpg",
                             "MIDI sequence (*.mid)", "*.mid", "Text documents (*.txt)", "*.txt",
                             "Wave audio files (*.wav)", "*.wav", "Windows Metafile (*.wmf)", "*.wmf"})
                    .join(nul)},
    };
    for (const Case& k : cases) {
        // One object serves for all the cases, so a call must replace the former filter. The
        // getter returns the bits as given, unknown ones included.
        c.Filter2(k.bits);
        EXPECT_EQ(c.Filter, k.filter) << k.bits;
        EXPECT_EQ(c.Filter2(), k.bits);
    }
    // NameFilters keeps the descriptions and drops the patterns between them.
    EXPECT_EQ(NameFilters(cases[4].filter), QStringList({"Bitmap images (*.bmp)", "Wave audio files (*.wav)"}));
}

// With no style set the dialog returns the path and leaves Flags at 0; rejecting it gives an empty
// string.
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
        // First try: the answer No must keep the dialog open. The second try, with Yes, closes it
        // and returns the path.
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
    // Two boxes for each try: 0 asks and 1 reports the refusal, then 2 asks again and 3 reports
    // the consent.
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

// DialogTitle becomes the proposed file name, while the window shows its own "Save File". The
// driver accepts without typing anything, so "record.wav" comes from the title, and the file need
// not exist.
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
    // The driver reads the starting colour before it sets another one. It serves for both of the
    // next calls, so `start` is overwritten by the second.
    mDialog::SetDialogDriver([&](QDialog* d) {
        auto* cd = qobject_cast<QColorDialog*>(d);
        start = cd->currentColor();
        cd->setCurrentColor(QColor(0x10, 0x20, 0x30));
        d->accept();
    });
    form.setProperty("BackColor", static_cast<int>(0x8000000F));  // a system colour: starts on black
    // Colours are numbers with red in the lowest byte: red 0x10, green 0x20 and blue 0x30 make
    // 0x302010. By the same rule 0x0000FF below is pure red.
    EXPECT_EQ(c.ShowColor(&form), 0x302010);
    EXPECT_EQ(start, QColor(Qt::black));
    form.setProperty("BackColor", 0x0000FF);
    c.ShowColor(&form);
    EXPECT_EQ(start, QColor(255, 0, 0));
    EXPECT_EQ(QColorDialog::customColor(5), QColor(Qt::white));
    mDialog::SetDialogDriver([](QDialog* d) { d->reject(); });
    // A cancelled colour dialog returns 3, not 0, which would be black.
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
        // The sample takes the new font at the click on Apply. Its font is copied here because the
        // preview form is gone once ShowFont returns.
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
    EXPECT_EQ(f.windowTitle(), "frmControls");
    // At 15 twips to the pixel, 7455 / 15 = 497 and 6765 / 15 = 451.
    EXPECT_EQ(f.size(), QSize(497, 451));  // 7455 by 6765 twips
    EXPECT_EQ(f.cmdOK->text(), "OK");
    EXPECT_EQ(f.cmdCancel->text(), "Cancel");
    EXPECT_EQ(f.txtNewSkin->text(), "txtNewSkin");
    EXPECT_EQ(f.lblSkinName->text(), "Skin name:");
    EXPECT_EQ(f.chkPreview->text(), "Stretch");
    EXPECT_EQ(f.picPreview->size(), QSize(40, 40));  // 600 by 600 twips
    f.txtNewSkin->setText("blue");
    // OK publishes the text of the name box as ChosenName and Cancel empties it. The button's Tag
    // property records which one was pressed.
    f.cmdOK->click();
    EXPECT_EQ(mDialog::ChosenName(), "blue");
    EXPECT_EQ(f.cmdOK->property("Tag").toString(), "OK");
    f.cmdCancel->click();
    EXPECT_EQ(mDialog::ChosenName(), "");
    EXPECT_EQ(f.cmdCancel->property("Tag").toString(), "CANCEL");
    EXPECT_EQ(frmControls::PictureOf(f.Image4).size(), QSize(120, 226));
    EXPECT_EQ(mDialog::TrimAtNul(QString("ab") + QChar(0) + "cd"), "ab");
}

TEST_F(CommDlgTest, FontSampleIsCentredBlueWithItsScrollBar) {
    frmControls f;
    EXPECT_EQ(f.Text1->toPlainText(), "Text1");
    // The mask drops the vertical alignment bits, which do not matter here.
    EXPECT_EQ(f.Text1->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    EXPECT_EQ(f.Text1->palette().color(QPalette::Text), QColor(0, 0, 255));
    EXPECT_EQ(f.Text1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
}

// ---- the dialog hook in the running dialogs ------------------------------------------------

namespace {

// What the hook did to a file dialog, seen from inside it.
struct FileDialogView {
    QSize size;
    // Centring is judged with the window frame included, so the frame's place and size are kept
    // apart from the inner size.
    QPoint framePos;
    QSize frameSize;
    std::map<std::string, QRect> items;  // the moved controls by object name
};

// Object names that Qt gives the widgets of its own file dialog.
const char* const kItemNames[] = {"lookInCombo", "lookInLabel", "splitter", "fileNameLabel", "fileNameEdit",
                                  "fileTypeLabel", "fileTypeCombo", "buttonBox", "backButton", "detailModeButton"};

FileDialogView viewOf(QDialog* d) {
    FileDialogView v{d->size(), d->frameGeometry().topLeft(), d->frameGeometry().size(), {}};
    // A widget that is not found gets no entry. Reading it later with [] yields an empty
    // rectangle, so a control missing in one of two views shows up as a difference.
    for (const char* name : kItemNames)
        if (auto* w = d->findChild<QWidget*>(name)) v.items[name] = w->geometry();
    return v;
}

// The dialog once it lists the files of its folder: until then its model
// still fills in on a thread of its own and its controls can move.
FileDialogView settledViewOf(QDialog* d) {
    auto* list = d->findChild<QAbstractItemView*>("listView");
    // The result is dropped on purpose: with an empty folder this waits the full five seconds and
    // then goes on with the view as it is.
    if (list) (void)QTest::qWaitFor([&] { return list->model()->rowCount(list->rootIndex()) > 0; }, 5000);
    QApplication::processEvents();
    return viewOf(d);
}

// Waits until the dialog lists `path`, then makes it the current file of
// the file list as a click does.
void selectInList(QDialog* d, const QString& path) {
    auto* list = d->findChild<QAbstractItemView*>("listView");
    ASSERT_NE(list, nullptr);
    auto* model = d->findChild<QFileSystemModel*>();
    ASSERT_NE(model, nullptr);
    // Both conditions are needed: the file model must know the path, and the view must have rows
    // under the folder it shows.
    const bool listed = QTest::qWaitFor([&] { return model->index(path).isValid() && list->model()->rowCount(list->rootIndex()) > 0; }, 5000);
    ASSERT_TRUE(listed) << "the dialog never listed " << path.toStdString();
    QModelIndex index = model->index(path);
    // The view may show a proxy over the file model, and its selection model accepts just indexes
    // of the model it shows, so the index is translated first.
    if (auto* proxy = qobject_cast<QAbstractProxyModel*>(list->model())) index = proxy->mapFromSource(index);
    list->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    QApplication::processEvents();
}

// Halving whole numbers can lose a pixel, so callers allow a difference of 1.
QPoint screenCentreOf(const FileDialogView& v) {
    return {v.framePos.x() + v.frameSize.width() / 2, v.framePos.y() + v.frameSize.height() / 2};
}

}  // namespace

TEST_F(CommDlgTest, PicturePreviewFollowsTheSelectionStretchedOrNatural) {
    // Left half red, right half blue: smaller than the preview box.
    QImage img(40, 20, QImage::Format_RGB32);
    // Two colours side by side tell scaling from plain drawing: in a stretched picture blue starts
    // at the middle of the box, at natural size at x = 20.
    img.fill(qRgb(200, 0, 0));
    for (int y = 0; y < 20; ++y)
        for (int x = 20; x < 40; ++x) img.setPixel(x, y, qRgb(0, 0, 200));
    const QString path = dir.path() + "/halves.png";
    ASSERT_TRUE(img.save(path));
    clsCommDlg c;
    c.Style(1);
    c.InitDir = dir.path();
    QImage natural, stretched, shownNatural, shownStretched;
    QRect listRect, previewRect, stretchRect;
    QSize dialogSize;
    mDialog::SetDialogDriver([&](QDialog* d) {
        QLabel* preview = mDialog::PreviewBox();
        ASSERT_NE(preview, nullptr);
        EXPECT_EQ(preview->parentWidget(), d);  // borrowed into the dialog
        listRect = d->findChild<QWidget*>("splitter")->geometry();
        previewRect = preview->geometry();
        stretchRect = mDialog::StretchBox()->geometry();
        dialogSize = d->size();
        selectInList(d, path);
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);  // the hourglass is gone again
        natural = frmControls::PictureOf(preview);
        shownNatural = preview->pixmap().toImage();  // what the box shows on the screen
        // The click turns stretching on because the fixture left the flag at 0; the preview is
        // redrawn without choosing the file again.
        mDialog::StretchBox()->click();  // the preview form's own Click
        stretched = frmControls::PictureOf(preview);
        shownStretched = preview->pixmap().toImage();
        EXPECT_EQ(preview->toolTip(), QString::number(QFileInfo(path).size()));
        choose(d, path);
    });
    EXPECT_EQ(c.ShowOpen(&form), path);
    // The preview: right of the list, as tall as it and 1.2 times as wide;
    // the stretch box centred under it; the dialog grown to hold both.
    const int m = listRect.left();
    // The left margin m serves as the unit. With m = 9 and a list 400 wide and 250 tall, the
    // preview starts at 427, is 300 wide and ends at 727. The dialog is then 9 + 400 + 300 + 36 =
    // 745 wide, which leaves 18 to the right.
    EXPECT_EQ(previewRect, QRect(3 * m + listRect.width(), listRect.top(), qRound(listRect.height() * 1.2), listRect.height()));
    // QRect::bottom() is the last row inside the rectangle, so + 1 gives the first row below it;
    // the gap is 15 pixels.
    EXPECT_EQ(stretchRect.top(), previewRect.bottom() + 1 + 15);
    EXPECT_NEAR(stretchRect.center().x(), previewRect.center().x(), 1);
    EXPECT_EQ(dialogSize.width(), listRect.left() + listRect.width() + previewRect.width() + 4 * m);
    ASSERT_FALSE(natural.isNull());
    ASSERT_FALSE(stretched.isNull());
    const QSize ps = previewRect.size();
    // The far corner lies outside the 40 by 20 picture at natural size, so it shows the bare box.
    // Were the picture stretched it would be blue, which the check before the loop rules out.
    const QRgb background = natural.pixel(ps.width() - 1, ps.height() - 1);
    struct Probe {
        const QImage* image;
        QPoint at;
        QRgb want;
    } probes[] = {
        {&natural, {10, 10}, qRgb(200, 0, 0)},                         // natural size from the top left
        {&natural, {30, 10}, qRgb(0, 0, 200)},
        {&natural, {60, 10}, background},                              // past the picture: nothing
        {&natural, {10, 30}, background},                              // below it too: its own size, not the box's
        {&stretched, {ps.width() / 4, ps.height() / 2}, qRgb(200, 0, 0)},  // the whole picture, scaled
        {&stretched, {ps.width() * 3 / 4, ps.height() / 2}, qRgb(0, 0, 200)},
    };
    EXPECT_NE(background, qRgb(0, 0, 200));
    for (const Probe& p : probes) EXPECT_EQ(p.image->pixel(p.at), p.want) << p.at.x() << "," << p.at.y();
    // The pixmap may come back in another pixel format, so it is converted before the two are
    // compared.
    EXPECT_TRUE(shownNatural.convertToFormat(natural.format()) == natural) << "the box shows another picture";
    EXPECT_TRUE(shownStretched.convertToFormat(stretched.format()) == stretched) << "the box shows another picture";
    EXPECT_EQ(mDialog::StretchFlag(), 1);
    // Selecting the file raises no box; the one box comes from accepting the dialog.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Hai premuto Apri...");
    EXPECT_EQ(boxes[0].icon, plat::MB_ICONINFORMATION);
    EXPECT_EQ(mDialog::PreviewForm(), nullptr);  // unloaded after the dialog
    EXPECT_EQ(mDialog::CurrentFile(), path);     // stays set after the dialog
}

TEST_F(CommDlgTest, AudioAndFixedPreviewStylesFreeAStripAndCentreTheDialog) {
    // One file is enough to give the list a row; without it settledViewOf would wait out its five
    // seconds.
    writeFile("tone.wav");
    clsCommDlg c;
    c.InitDir = dir.path();
    FileDialogView plain;
    mDialog::SetDialogDriver([&](QDialog* d) {
        plain = settledViewOf(d);
        d->reject();
    });
    c.ShowOpen(&form);  // style 0: the dialog as Qt lays it out
    // The unhooked layout is the yardstick, so the checks do not depend on the sizes Qt picks for
    // its widgets.
    const QRect folder = plain.items["lookInCombo"], list = plain.items["splitter"];
    struct Case {
        int style;
        int dx, dy;  // how every control moves
        QRect preview;
    } cases[] = {
        {2, 0, 75, QRect(list.left(), folder.top(), list.width() + list.left() - 5, plat::forms::TwipsToPixels(600))},
        {6, 130, 0, QRect(list.left(), folder.top(), 120, 230)},
    };
    // Style 2 frees a strip 75 high at the top, style 6 one 130 wide at the left. The dialog grows
    // by the same amount, the controls keep their sizes, and the preview takes the place they
    // left.
    for (const Case& k : cases) {
        c.Style(k.style);
        FileDialogView hooked, reshown;
        QRect preview;
        mDialog::SetDialogDriver([&](QDialog* d) {
            hooked = settledViewOf(d);
            ASSERT_NE(mDialog::PreviewBox(), nullptr);
            preview = mDialog::PreviewBox()->geometry();
            EXPECT_EQ(mDialog::PreviewBox()->parentWidget(), d) << k.style;
            // Shown again (its owner restored from the task bar): laid out once only.
            d->hide();
            d->show();
            reshown = settledViewOf(d);
            d->reject();
        });
        c.ShowOpen(&form);
        EXPECT_EQ(hooked.size, plain.size + QSize(k.dx, k.dy)) << k.style;
        for (const auto& [name, rect] : plain.items)
            EXPECT_EQ(hooked.items[name], rect.translated(k.dx, k.dy)) << k.style << " " << name;
        EXPECT_EQ(preview, k.preview) << k.style;
        // A second layout would add the strip again: with style 2 the dialog would be 150 higher
        // than the plain one instead of 75.
        EXPECT_EQ(reshown.size, hooked.size) << k.style;
        for (const auto& [name, rect] : hooked.items)
            EXPECT_EQ(reshown.items[name], rect) << k.style << " shown again: " << name;
        // Centred on the screen with its new size.
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        EXPECT_NEAR(screenCentreOf(hooked).x(), screen.width() / 2, 1) << k.style;
        EXPECT_NEAR(screenCentreOf(hooked).y(), screen.height() / 2, 1) << k.style;
        EXPECT_EQ(mDialog::PreviewForm(), nullptr);
    }
}

TEST_F(CommDlgTest, AudioStyleShowsPlayForSoundFilesAndStartsAfreshOnANewFileType) {
    for (const char* name : {"tone.wav", "song.MID", "notes.txt"}) writeFile(name);
    clsCommDlg c;
    c.Style(2);
    c.InitDir = dir.path();
    // All files first, so that every kind is listed; then the wave files.
    c.Filter = QString("All files (*.*)") + QChar(0) + "*.*" + QChar(0) + "Wave audio files (*.wav)" + QChar(0) + "*.wav";
    std::vector<std::pair<QString, bool>> shown;
    QString afterTypeChange, nameBoxAfter;
    QString title;
    mDialog::SetDialogDriver([&](QDialog* d) {
        title = d->windowTitle();
        QWidget* play = mDialog::PlayControl();
        ASSERT_NE(play, nullptr);
        EXPECT_EQ(play->parentWidget(), d);
        EXPECT_FALSE(play->isVisible());  // nothing chosen yet
        // The upper-case extension shows that case does not matter. The text file comes last, so
        // the play control has to be hidden again after two sound files had shown it.
        for (const char* name : {"tone.wav", "song.MID", "notes.txt"}) {
            selectInList(d, dir.path() + "/" + name);
            shown.push_back({QString::fromLatin1(name), play->isVisible()});
        }
        auto* types = d->findChild<QComboBox*>("fileTypeCombo");
        ASSERT_NE(types, nullptr);
        ASSERT_EQ(types->count(), 2);
        // Setting the index from code does not emit activated(), so the signals of a real choice
        // are sent by hand, after the index has changed.
        types->setCurrentIndex(1);
        // Chosen as a user chooses it: the box reports both.
        emit types->activated(1);
        emit types->textActivated(types->itemText(1));
        // Another file type forgets the chosen file: both the current file and the name box must
        // be empty, although notes.txt was selected just before.
        afterTypeChange = mDialog::CurrentFile();
        nameBoxAfter = d->findChild<QLineEdit*>("fileNameEdit")->text();
        d->reject();
    });
    EXPECT_EQ(c.ShowOpen(&form), "");
    EXPECT_EQ(title, "Listen audio: select the audio file then click PLAY");
    const std::vector<std::pair<QString, bool>> want = {{"tone.wav", true}, {"song.MID", true}, {"notes.txt", false}};
    EXPECT_EQ(shown, want);
    EXPECT_EQ(afterTypeChange, "");
    EXPECT_EQ(nameBoxAfter, "");
    EXPECT_EQ(mDialog::PlayControl(), nullptr);  // cleared after the dialog
}

TEST_F(CommDlgTest, AFileAnotherHolderLocksIsASharingViolationAndTheDialogStaysOpen) {
    const QString locked = picture("locked.png", {4, 4}, qRgb(1, 2, 3));
    const QString free = picture("free.png", {4, 4}, qRgb(1, 2, 3));
    // flock() locks belong to the open file description, so this lock counts as another holder's
    // even though it is taken in the same process. It lasts until the descriptor is closed, which
    // must wait until ShowOpen has returned.
    const int holder = ::open(QFile::encodeName(locked).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    clsCommDlg c;
    c.Style(1);
    c.InitDir = dir.path();
    bool stayedOpen = false;
    mDialog::SetDialogDriver([&](QDialog* d) {
        // The locked file is refused with an error box and the dialog stays open; the free one,
        // with the same content, then closes it.
        choose(d, locked);
        stayedOpen = d->isVisible();
        choose(d, free);
    });
    EXPECT_EQ(c.ShowOpen(&form), free);
    ::close(holder);
    EXPECT_TRUE(stayedOpen);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, "Error of shared violation!");
    EXPECT_EQ(boxes[0].icon, plat::MB_ICONERROR);
    EXPECT_EQ(boxes[0].title, QApplication::applicationName());
    EXPECT_EQ(boxes[1].text, "Hai premuto Apri...");
}

TEST_F(CommDlgTest, FontDialogOfStyleFourGrowsCentresAndAppliesFontAndColour) {
    clsCommDlg c;
    QSize plainSize;
    // Measures the dialog before a style is set, as the base for the growth checked below.
    mDialog::SetDialogDriver([&](QDialog* d) {
        plainSize = d->size();
        d->reject();
    });
    c.ShowFont(&form);
    c.Style(4);
    QSize grownSize;
    QPoint framePos;
    QSize frameSize;
    QRect sampleRect;
    QColor applied;
    QFont restyled;
    mDialog::SetDialogDriver([&](QDialog* d) {
        grownSize = d->size();
        framePos = d->frameGeometry().topLeft();
        frameSize = d->frameGeometry().size();
        QTextEdit* sample = mDialog::SampleBox();
        ASSERT_NE(sample, nullptr);
        sampleRect = sample->geometry();
        auto* fd = qobject_cast<QFontDialog*>(d);
        QFont f = fd->currentFont();
        f.setItalic(true);
        f.setUnderline(true);
        fd->setCurrentFont(f);
        auto* colours = d->findChild<QComboBox*>("cmbColor");
        ASSERT_NE(colours, nullptr);
        colours->setCurrentIndex(colours->findText("Red"));
        // Font and colour picked in the dialog reach the sample together at this click.
        d->findChild<QPushButton*>("cmdApply")->click();
        applied = sample->palette().color(QPalette::Text);
        restyled = sample->font();
        d->accept();
    });
    EXPECT_FALSE(c.ShowFont(&form).isEmpty());
    EXPECT_EQ(grownSize, plainSize + QSize(0, 100));
    // The strip is 100 high: the sample starts 3 below the old bottom edge and is 93 high, which
    // leaves 4 under it.
    EXPECT_EQ(sampleRect.top(), plainSize.height() + 3);  // in the new strip
    EXPECT_EQ(sampleRect.height(), 93);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_NEAR(framePos.x() + frameSize.width() / 2, screen.width() / 2, 1);
    EXPECT_NEAR(framePos.y() + frameSize.height() / 2, screen.height() / 2, 1);
    EXPECT_EQ(applied, QColor(255, 0, 0));
    EXPECT_TRUE(restyled.italic());
    EXPECT_TRUE(restyled.underline());
    // Apply in any other style leaves the sample alone.
    c.Style(0);
    QColor untouched;
    mDialog::SetDialogDriver([&](QDialog* d) {
        // The colour list, Apply and the sample exist in style 0 too; just the effect of the click
        // is missing.
        d->findChild<QComboBox*>("cmbColor")->setCurrentIndex(9);
        d->findChild<QPushButton*>("cmdApply")->click();
        untouched = mDialog::SampleBox()->palette().color(QPalette::Text);
        d->reject();
    });
    c.ShowFont(&form);
    EXPECT_EQ(untouched, QColor(0, 0, 255));  // the sample's own blue
}

// The four numbers go in as deltas and come back as the new left, top, width and height.
TEST_F(CommDlgTest, MoveDialogItemMovesByTheDeltasAndReturnsTheNewPlace) {
    QDialog d;
    auto* edit = new QLineEdit(&d);
    edit->setObjectName("fileNameEdit");
    edit->setGeometry(10, 20, 100, 22);
    struct Case {
        int dx, dy, dw, dh;
        QRect want;
    } cases[] = {
        {0, 75, 0, 0, {10, 95, 100, 22}},
        {130, 0, 5, 3, {140, 95, 105, 25}},
        {-1, -1, -1, -1, {140, 95, 105, 25}},  // -1 counts as 0
    };
    for (const Case& k : cases) {
        // Copies, because the call overwrites its arguments.
        int dx = k.dx, dy = k.dy, dw = k.dw, dh = k.dh;
        mDialog::MoveDialogItem(&d, mDialog::kFileNameBox, dx, dy, dw, dh);
        EXPECT_EQ(edit->geometry(), k.want);
        EXPECT_EQ(QRect(dx, dy, dw, dh), k.want);
    }
    int dx = 5, dy = 5, dw = 0, dh = 0;
    // The bare dialog has no file list, so the arguments must come back as the deltas they were.
    mDialog::MoveDialogItem(&d, mDialog::kFileList, dx, dy, dw, dh);  // no such control: unchanged
    EXPECT_EQ(QRect(dx, dy, dw, dh), QRect(5, 5, 0, 0));
}
