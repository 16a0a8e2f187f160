/*
 * Shows Qt's widget-based file, font and colour dialogs and reports what happens in them to
 * mDialog::DialogHookProc. File dialog events pass through notify, which stores the path where the
 * hook reads it and then calls the hook; the answer matters only at CDN_FILEOK, where -1 keeps the
 * dialog open. The set-up message goes out once, after the base class has handled the first show.
 * WM_DESTROY is sent from the destructors, while the child widgets still exist.
 */
#include "service/ui_controls/hooked_dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "service/ui_controls/dialog_hook.h"

// Tries for a shared lock without waiting, which is refused only while another open of the file
// holds an exclusive one; shared locks held elsewhere do not count. A file that cannot be opened
// is reported as not locked.
bool FileLockedByOthers(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    // errno is read before close can overwrite it; close also drops the lock if it was granted.
    const bool locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

// ---- file dialog ----------------------------------------------------------------------------

HookedFileDialog::HookedFileDialog(QWidget* parent, bool hooked) : QFileDialog(parent), hooked_(hooked) {
    // The hook finds controls by object name among the child widgets, and a native dialog would
    // have none to find.
    setOption(QFileDialog::DontUseNativeDialog, true);
    if (!hooked_) return;
    connect(this, &QFileDialog::currentChanged, this,
            [this](const QString& path) { notify(mDialog::CDN_SELCHANGE, path); });
    connect(this, &QFileDialog::directoryEntered, this,
            [this](const QString&) { notify(mDialog::CDN_FOLDERCHANGE, chosenPath()); });
    connect(this, &QFileDialog::filterSelected, this,
            [this](const QString&) { notify(mDialog::CDN_TYPECHANGE, chosenPath()); });
}

HookedFileDialog::~HookedFileDialog() {
    // Controls lent to the dialog must go back to their owner here, because the QWidget destructor
    // deletes whatever children are left.
    if (hooked_) mDialog::DialogHookProc(this, mDialog::WM_DESTROY, 0, 0);
}

std::int32_t HookedFileDialog::notify(std::int32_t code, const QString& path) {
    setProperty("currentPath", path);
    return mDialog::DialogHookProc(this, mDialog::WM_NOTIFY, 0, code);
}

void HookedFileDialog::accept() {
    if (hooked_ && fileMode() != QFileDialog::Directory) {
        const QString path = chosenPath();
        if (QFileInfo(path).isFile() && FileLockedByOthers(path)) {
            notify(mDialog::CDN_SHAREVIOLATION, path);
            return;  // as on Windows, the dialog stays open for another choice
        }
        if (notify(mDialog::CDN_FILEOK, path) == -1) return;
    }
    QFileDialog::accept();
}

void HookedFileDialog::showEvent(QShowEvent* e) {
    QFileDialog::showEvent(e);
    // A dialog can be shown more than once, but the layout works by offsets: a second CDN_INITDONE
    // in style 2 would move the controls down another 75 pixels.
    if (hooked_ && !initDone_) {
        initDone_ = true;
        notify(mDialog::CDN_INITDONE, QString());
    }
}

QString HookedFileDialog::chosenPath() const {
    QString path = selectedFiles().value(0);
    // Typed text wins over the selection. A relative name is resolved against the folder shown, so
    // "a.wav" in /tmp gives /tmp/a.wav; an absolute path stays as it is.
    if (auto* edit = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
        const QString typed = edit->text();
        if (!typed.isEmpty()) path = QDir(directory()).absoluteFilePath(typed);
    }
    return path;
}

// ---- font dialog ----------------------------------------------------------------------------

namespace {

// The colours of the font dialog's colour box, as COLORREF values.
const struct {
    const char* name;
    // Red is the low byte, so Maroon, 0x000080, is red 128, and the hook's fromColorRef unpacks it
    // in that order.
    std::uint32_t colour;
} kFontColours[] = {{"Black", 0x000000}, {"Maroon", 0x000080}, {"Green", 0x008000},   {"Olive", 0x008080},
                    {"Navy", 0x800000},  {"Purple", 0x800080}, {"Teal", 0x808000},    {"Gray", 0x808080},
                    {"Silver", 0xC0C0C0}, {"Red", 0x0000FF},   {"Lime", 0x00FF00},    {"Yellow", 0x00FFFF},
                    {"Blue", 0xFF0000},  {"Fuchsia", 0xFF00FF}, {"Aqua", 0xFFFF00},   {"White", 0xFFFFFF}};

// The hook's WM_INITDIALOG, at a dialog's first show.
void initDialogOnce(QDialog* d, bool& done) {
    if (done) return;
    // Set before the call, so that a show event arriving while the hook works cannot make the font
    // dialog grow twice.
    done = true;
    mDialog::DialogHookProc(d, mDialog::WM_INITDIALOG, 0, 0);
}

}  // namespace

HookedFontDialog::HookedFontDialog(QWidget* parent) : QFontDialog(parent) {
    setOption(QFontDialog::DontUseNativeDialog, true);
    // The effects get a colour box (black first), beside strikeout and underline.
    auto* colours = new QComboBox(this);
    // DialogItem looks up kFontColourBox by this name.
    colours->setObjectName(QStringLiteral("cmbColor"));
    for (const auto& c : kFontColours) colours->addItem(QString::fromLatin1(c.name), QVariant::fromValue(c.colour));
    colours->setCurrentIndex(0);
    for (QGroupBox* group : findChildren<QGroupBox*>()) {
        // The effects group is recognised by its check boxes, not by its title, which may be
        // translated.
        if (group->findChild<QCheckBox*>() && group->layout()) {
            group->layout()->addWidget(colours);
            break;
        }
    }
    if (auto* buttons = findChild<QDialogButtonBox*>()) {
        // A button with ApplyRole neither accepts nor rejects, so the dialog stays open while the
        // sample is updated.
        QPushButton* apply = buttons->addButton(QStringLiteral("Apply"), QDialogButtonBox::ApplyRole);
        apply->setObjectName(QStringLiteral("cmdApply"));
        connect(apply, &QPushButton::clicked, this,
                [this] { mDialog::DialogHookProc(this, mDialog::WM_COMMAND, mDialog::kFontApply, 0); });
    }
}

HookedFontDialog::~HookedFontDialog() { mDialog::DialogHookProc(this, mDialog::WM_DESTROY, 0, 0); }

void HookedFontDialog::showEvent(QShowEvent* e) {
    QFontDialog::showEvent(e);
    initDialogOnce(this, initDone_);
}

// ---- colour dialog --------------------------------------------------------------------------

HookedColorDialog::HookedColorDialog(QWidget* parent) : QColorDialog(parent) {
    setOption(QColorDialog::DontUseNativeDialog, true);
}

HookedColorDialog::~HookedColorDialog() { mDialog::DialogHookProc(this, mDialog::WM_DESTROY, 0, 0); }

void HookedColorDialog::showEvent(QShowEvent* e) {
    QColorDialog::showEvent(e);
    initDialogOnce(this, initDone_);
}
