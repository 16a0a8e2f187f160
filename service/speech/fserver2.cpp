/*
 * Runs the speech recognizers on a recorded file and prints what they recognize. Double-clicking a
 * file, picking an engine option or starting with a test file leads to RunRecognitionTest, which
 * opens the engine, loops over the chunks in recognitionLoop and closes the engine again. The run
 * takes its input from globals, the file from mASR::AsrSourceFile and the engine from
 * MMain::AsrEngine, so handlers set what they change before they start it. The folder list drives
 * the file list through its Change signal, not the other way round.
 */
#include "service/speech/fserver2.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>

#include "platform/core/winmsg.h"
#include "platform/forms/settings.h"
#include "service/foundation/mfile.h"
#include "service/host/mmain.h"
#include "service/host/runtime_files.h"
#include "service/host/trace.h"
#include "service/speech/masr.h"
#include "service/speech/mxunfei.h"
#include "service/speech/speech_dll.h"

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }
const char* const kSettingsApp = "PLVVostrelServer";

// "/a/" becomes "/a", while the root "/" is kept, as it would otherwise become empty.
QString noSlash(const QString& folder) {
    return folder.size() > 1 && folder.endsWith('/') ? folder.chopped(1) : folder;
}

}  // namespace

// ---- lists ------------------------------------------------------------------------

DirListBox::DirListBox(QWidget* parent) : QListWidget(parent) {
    connect(this, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        // Taken as a copy, because SetPath clears the list and deletes the item. The first entry,
        // the folder itself, has an empty target and does nothing.
        QString target = item->data(Qt::UserRole).toString();
        if (!target.isEmpty()) SetPath(target);
    });
}

void DirListBox::SetPath(const QString& folder) {
    QString f = noSlash(QDir::cleanPath(folder));
    // The same folder again neither rebuilds the list nor raises Change.
    if (f == path_) return;
    path_ = f;
    clear();
    auto add = [this](const QString& text, const QString& target) {
        auto* item = new QListWidgetItem(text, this);
        item->setData(Qt::UserRole, target);
    };
    add(path_, QString());
    QDir d(path_);
    // At the root cdUp fails, so no ".." entry appears there.
    if (d.cdUp()) add("..", d.path());
    for (const QString& sub : QDir(path_).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        add(sub, path_ + '/' + sub);
    emit Change();
}

FileListBox::FileListBox(QWidget* parent) : QListWidget(parent) {}

// Has no shortcut for an unchanged folder, unlike DirListBox, so setting the same path again picks
// up new files.
void FileListBox::SetPath(const QString& folder) {
    path_ = noSlash(QDir::cleanPath(folder));
    clear();
    QStringList patterns = Pattern.split(';', Qt::SkipEmptyParts);
    QDir d(path_);
    // QDir matches name filters without regard to case here, so "A.WAV" is listed for "*.wav".
    for (const QString& name : d.entryList(patterns, QDir::Files, QDir::Name | QDir::IgnoreCase)) addItem(name);
}

QString FileListBox::FileName() const {
    QListWidgetItem* item = currentItem();
    return item ? item->text() : QString();
}

// ---- the window -------------------------------------------------------------------------

FServer2::FServer2(QWidget* parent) : QWidget(parent) {
    setObjectName("FServer2");
    setWindowTitle(U("Pelvanto语音盒控制语音识别测试"));
    QFont font;
    // Qt tries the families in this order and takes the first one installed; all of them can show
    // the Chinese captions.
    font.setFamilies({U("微软雅黑"), QStringLiteral("Microsoft YaHei"), QStringLiteral("WenQuanYi Micro Hei")});
    font.setPointSizeF(9);
    setFont(font);
    resize(720, 560);
    // Sets the object name and hands back the same widget as a plain QWidget, hence the casts
    // below.
    auto named = [](QWidget* w, const char* name) {
        w->setObjectName(name);
        return w;
    };
    Label1 = static_cast<QLabel*>(named(new QLabel(U("录音文件保存路径:"), this), "Label1"));
    txtPath = static_cast<QLineEdit*>(named(new QLineEdit(this), "txtPath"));
    Label3 = static_cast<QLabel*>(named(new QLabel(U("路径下的录音文件:"), this), "Label3"));
    Label2 = static_cast<QLabel*>(named(new QLabel(U("路径下的录音文件:"), this), "Label2"));
    Dir1 = static_cast<DirListBox*>(named(new DirListBox(this), "Dir1"));
    File1 = static_cast<FileListBox*>(named(new FileListBox(this), "File1"));
    Frame1 = static_cast<QGroupBox*>(named(new QGroupBox(U("语音识别引擎"), this), "Frame1"));
    optXunfei = static_cast<QRadioButton*>(named(new QRadioButton(U("讯飞"), Frame1), "optXunfei"));
    optAli = static_cast<QRadioButton*>(named(new QRadioButton(U("阿里云"), Frame1), "optAli"));
    optLocal = static_cast<QRadioButton*>(named(new QRadioButton(U("本地识别"), Frame1), "optLocal"));
    cmdStop = static_cast<QPushButton*>(named(new QPushButton(U("停止识别"), this), "cmdStop"));
    Picture1 = static_cast<QFrame*>(named(new QFrame(this), "Picture1"));
    lblXunfei = static_cast<QLabel*>(named(new QLabel(U("识别结果"), Picture1), "lblXunfei"));
    Text2 = static_cast<QPlainTextEdit*>(named(new QPlainTextEdit(Picture1), "Text2"));
    Text2->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    Label1->setGeometry(12, 12, 130, 22);
    txtPath->setGeometry(144, 10, 564, 24);
    Label3->setGeometry(12, 42, 200, 20);
    Label2->setGeometry(250, 42, 200, 20);
    Dir1->setGeometry(12, 64, 230, 200);
    File1->setGeometry(250, 64, 300, 200);
    Frame1->setGeometry(560, 42, 148, 130);
    optXunfei->setGeometry(12, 24, 120, 24);
    optAli->setGeometry(12, 56, 120, 24);
    optLocal->setGeometry(12, 88, 120, 24);
    cmdStop->setGeometry(560, 190, 148, 32);
    Picture1->setGeometry(12, 274, 696, 276);
    lblXunfei->setGeometry(0, 0, 200, 20);
    Text2->setGeometry(0, 22, 696, 254);

    connect(Dir1, &DirListBox::Change, this, &FServer2::Dir1_Change);
    connect(txtPath, &QLineEdit::textChanged, this, &FServer2::txtPath_Change);
    connect(File1, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
        // File1_DblClick reads the name from the current item, so the clicked one must be made
        // current first.
        File1->setCurrentItem(item);
        File1_DblClick();
    });
    // Selecting an option, by the user or by the program, raises its Click.
    connect(optLocal, &QRadioButton::toggled, this, [this](bool on) { if (on) optLocal_Click(); });
    // The button that loses its check also emits toggled, with false. Testing `on` lets just the
    // newly selected engine start a run.
    connect(optXunfei, &QRadioButton::toggled, this, [this](bool on) { if (on) optXunfei_Click(); });
    connect(optAli, &QRadioButton::toggled, this, [this](bool on) { if (on) optAli_Click(); });
    connect(cmdStop, &QPushButton::clicked, this, &FServer2::cmdStop_Click);
}

FServer2::~FServer2() = default;

void FServer2::appendOutput(const QString& text) {
    // Works on a copy of the cursor moved to the end, so a selection made by the user is not
    // overwritten by the new text.
    QTextCursor c = Text2->textCursor();
    c.movePosition(QTextCursor::End);
    c.insertText(text);
    Text2->setTextCursor(c);  // the caret at the end: the box scrolls to the newest line
    Text2->ensureCursorVisible();
}

void FServer2::showFolder(const QString& folder) {
    // File1 is set directly because Dir1 raises no Change when it already shows this folder, which
    // would leave the file list stale.
    File1->SetPath(folder);
    Dir1->SetPath(folder);
}

QString FServer2::prepare(const QString& path) {
    // The extension test is exact: "OGG" is not converted.
    if (MFile::GetExtension(path) == "ogg") return MMain::ConvertOggToPcm(path);
    return path;
}

bool FServer2::recognitionLoop() {
    while (!StopFlag) {
        // Tested before each chunk, so a login lost in the middle of a run ends the loop too.
        if (!mASR::RecognizerLoggedIn()) return false;
        std::int32_t r = 0;
        QString text;
        // A false return or -1 ends the loop but still returns true from here, so the caller
        // prints its end line. With r equal to 1 there is text to show; other values just go on to
        // the next chunk.
        if (!mASR::RecognizeNextChunk(r, text) || r == -1) break;
        if (r == 1) {
            // Values below 0 are the local engines, 0 is Xunfei online and anything above is
            // labelled Aliyun.
            QString label = MMain::AsrEngine < 0   ? U("本地识别结果:")
                            : MMain::AsrEngine == 0 ? U("讯飞识别结果:")
                                                    : U("阿里识别结果:");
            appendOutput(label + text + "\r\n");
        }
        MMain::WaitMs(50);
    }
    return true;
}

// Runs one complete test on mASR::AsrSourceFile, which the caller must have set. The list is
// disabled meanwhile, so a double-click on a file cannot start a second run inside this one.
void FServer2::RunRecognitionTest() {
    File1->setEnabled(false);
    // Clears a stop left over from an earlier run; otherwise the loop would end before its first
    // chunk.
    StopFlag = false;
    // These are globals of the recognizer module and keep their values after the run. The system's
    // local engine switches removeNoise off again below.
    mASR::saveFineRecord = mASR::removeNoise = mASR::asrSilenceSkip = mASR::saveSplitFineRecord = true;
    MXunFei::xfyunEOSTimeoutMs = 800;
    const std::int32_t kind = MMain::AsrEngine;
    if (kind == mASR::AsrXunfeiOnline) {
        mASR::Upsample16k = true;
    } else if (kind == mASR::AsrAliyun) {
        mASR::Upsample16k = false;
    } else if (kind == mASR::AsrSystemLocal) {
        mASR::removeNoise = false;
        mASR::Upsample16k = false;
    }
    try {
        mASR::InitRecognizers();
        mASR::OpenRecordHandle();
        // Any negative engine needs the local mode, entered after the record handle is open and
        // left before it is closed.
        if (MMain::AsrEngine < 0) mASR::EnterLocalEngineMode();
        appendOutput(U("开始识别:") + mASR::AsrSourceFile + "\r\n");
        if (recognitionLoop())
            appendOutput(U("结束识别:") + mASR::AsrSourceFile + "\r\n");
        else
            appendOutput(U("语音识别引擎未登录，无法识别:") + mASR::AsrSourceFile + "\r\n");
    } catch (const std::exception& e) {
        modTrace::Trace({"RunRecognitionTest", QString::number(speechdll::ErrorNumber(e)), QString::fromUtf8(e.what())});
    }
    // A separate try, so the engine is also shut down when the run above threw. The steps undo the
    // setup in reverse order.
    try {
        if (MMain::AsrEngine < 0) mASR::LeaveLocalEngineMode();
        mASR::CloseRecordHandle();
        mASR::ShutdownRecognizers();
    } catch (const std::exception& e) {
        modTrace::Trace({"RunRecognitionTest", QString::number(speechdll::ErrorNumber(e))});
    }
    File1->setEnabled(true);
}

// Qt stacks override cursors, so each one set needs its restore. RunRecognitionTest catches
// std::exception itself, so the restore is still reached after such a failure.
void FServer2::RunWithWaitCursor() {
    File1->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    RunRecognitionTest();
    QApplication::restoreOverrideCursor();
    File1->setEnabled(true);
}

void FServer2::Load() {
    show();
    // The difference of the two centres is the new top left corner: on a free area of 1920 x 1080
    // at the origin, (959, 539) - (359, 279) = (600, 260).
    if (QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
    // Lets the window paint before a recognition run keeps this thread busy.
    plat::DoEvents();
    setWindowTitle(windowTitle() + U(" 版本:") + QString::number(modTrace::Revision()));
    // Checking an option that was off calls its Click handler inside setChecked. That handler sets
    // AsrEngine again and completes a run before the code below continues.
    if (MMain::AsrEngine == mASR::AsrAliyun)
        optAli->setChecked(true);
    else if (MMain::AsrEngine == mASR::AsrXunfeiOnline)
        optXunfei->setChecked(true);
    else if (MMain::AsrEngine < 0)
        optLocal->setChecked(true);
    // Without a test file the window just opens on the folder that Form_Unload saved last time, if
    // that folder still exists.
    if (MMain::AsrTestFile.isEmpty()) {
        QString folder = plat::forms::GetSetting(kSettingsApp, "Setting", "TestPath");
        if (!folder.isEmpty() && MFile::IsFolder(folder)) File1->SetPath(folder);
        return;
    }
    QString path = MMain::AsrTestFile;
    // Quotes must go before the path is used, since the file functions would take them as part of
    // the name.
    path.remove('"');
    path = prepare(path);
    // Checks the path after a possible conversion, so an ogg file that gave no pcm file ends here
    // without a run.
    if (!QFileInfo(path).isFile()) return;
    txtPath->setText(path);
    QString folder = MFile::GetFolderPath(path);
    if (MFile::IsFolder(folder)) showFolder(folder);
    mASR::AsrSourceFile = path;
    RunWithWaitCursor();
}

void FServer2::Form_Unload() { plat::forms::SaveSetting(kSettingsApp, "Setting", "TestPath", File1->Path()); }

void FServer2::closeEvent(QCloseEvent* event) {
    Form_Unload();
    event->accept();
}

// Choosing a folder changes only the file list; txtPath keeps its text.
void FServer2::Dir1_Change() { File1->SetPath(Dir1->Path()); }

// Runs on every edit, so a half-typed path is ignored until it names an existing file.
void FServer2::txtPath_Change() {
    QString text = txtPath->text();
    if (!QFileInfo(text).isFile()) return;
    QString folder = MFile::GetFolderPath(text);
    if (MFile::IsFolder(folder)) showFolder(folder);
}

void FServer2::File1_DblClick() {
    QString name = File1->FileName();
    if (name.isEmpty()) return;
    // Built from copies of folder and name. The setText below can rebuild File1 through
    // txtPath_Change, so the clicked item must not be used after it.
    QString path = prepare(File1->Path() + '/' + name);
    mASR::AsrSourceFile = path;
    txtPath->setText(path);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    RunRecognitionTest();
    QApplication::restoreOverrideCursor();
}

// Picks one of the two local engines by the useSystemLocalASR setting, then runs the current
// source file again. The same file can thus be compared across engines by switching options.
void FServer2::optLocal_Click() {
    if (!optLocal->isChecked()) return;
    MMain::AsrEngine = mASR::useSystemLocalASR ? mASR::AsrSystemLocal : mASR::AsrXunfeiGrammar;
    RunWithWaitCursor();
}

void FServer2::optXunfei_Click() {
    if (!optXunfei->isChecked()) return;
    MMain::AsrEngine = mASR::AsrXunfeiOnline;
    RunWithWaitCursor();
}

void FServer2::optAli_Click() {
    if (!optAli->isChecked()) return;
    MMain::AsrEngine = mASR::AsrAliyun;
    RunWithWaitCursor();
}

// Just sets the flag; recognitionLoop sees it before its next chunk, so the chunk in progress is
// still finished.
void FServer2::cmdStop_Click() { StopFlag = true; }

namespace speech {
// Returns after Load, which may include a whole recognition run. Closing the window hides it
// without deleting it, so the returned pointer stays valid and the caller owns the form.
FServer2* ShowRecognitionTestWindow() {
    auto* form = new FServer2;
    form->setAttribute(Qt::WA_DeleteOnClose, false);
    form->Load();
    return form;
}
}  // namespace speech
