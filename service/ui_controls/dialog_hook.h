// mDialog: the hook of the common dialogs and the module-wide state it
// works on. The dialogs are Qt's own (not the desktop's), so the hook can
// reach into them: the dialog classes of hooked_dialogs.h turn their
// signals and events into the window messages and notifications below,
// with Windows' numbers, and the controls the hook moves are the dialog's
// child widgets, found by the control ids of the Windows dialogs.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QTextEdit>
#include <cstdint>
#include <functional>
#include <vector>

class frmControls;

namespace mDialog {

// Window messages the hook serves.
constexpr std::uint32_t WM_DESTROY = 2;
constexpr std::uint32_t WM_NOTIFY = 78;
constexpr std::uint32_t WM_INITDIALOG = 272;
constexpr std::uint32_t WM_COMMAND = 273;
// Notifications of the explorer-style file dialogs (WM_NOTIFY's code).
constexpr std::int32_t CDN_INITDONE = -601;
constexpr std::int32_t CDN_SELCHANGE = -602;
constexpr std::int32_t CDN_FOLDERCHANGE = -603;
constexpr std::int32_t CDN_SHAREVIOLATION = -604;
constexpr std::int32_t CDN_FILEOK = -606;
constexpr std::int32_t CDN_TYPECHANGE = -607;
// Control ids of the dialogs.
constexpr int kOkButton = 1;
constexpr int kCancelButton = 2;
constexpr int kFileList = 1120;
constexpr int kFolderBox = 1137;
constexpr int kFileTypeBox = 1136;
constexpr int kFileNameBox = 1152;
constexpr int kFileNameList = 1148;
constexpr int kFontApply = 1026;
constexpr int kFontColourBox = 1139;
// The strips the audio and the fixed-preview styles add.
constexpr int kAudioStrip = 75;
constexpr int kPreviewStrip = 130;
constexpr int kFontStrip = 100;

// The dialog style (a copy of clsCommDlg.Style).
std::int32_t& Style();
// The preview form and the controls registered with the module.
frmControls*& PreviewForm();
QPointer<QLabel>& PreviewBox();
QPointer<QLabel>& ScratchBox();
QPointer<QCheckBox>& StretchBox();
QPointer<QTextEdit>& SampleBox();
QPointer<QWidget>& PlayControl();
QString& CurrentFile();
QString& ChosenName();
std::int16_t& StretchFlag();

// The hook of all four dialogs. For WM_NOTIFY, lParam is the notification
// code (what the notification header holds); for WM_COMMAND, wParam is the
// control id. The dialog's current path (what CDM_GETFILEPATH answers) is
// its property "currentPath". Never raises.
std::int32_t DialogHookProc(QDialog* dialog, std::uint32_t message, std::intptr_t wParam, std::intptr_t lParam);
// The file dialog's notifications; -1 keeps the dialog open at CDN_FILEOK.
std::int32_t OnDialogNotify(QDialog* dialog, std::int32_t code);
// Moves control `id` of the dialog by (dx, dy) and grows it by (dw, dh); -1
// counts as 0. The four come back as the control's new left, top, width and
// height in the dialog's client coordinates. No such control: unchanged.
void MoveDialogItem(QDialog* dialog, int id, int& dx, int& dy, int& dw, int& dh);
// The file dialog's toolbar: the tool buttons beside its folder box (Qt
// lays them out in a row, not in a toolbar window of their own).
std::vector<QWidget*> FindDialogToolbar(QDialog* dialog);
// The font dialog of style 4: 100 pixels taller, centred, the sample box
// in the new strip with the sample text.
void InitFontDialogPreview(QDialog* dialog);
// The child widget that stands for a control id (nullptr: none). OK and
// Cancel share the dialog's button box, which stands for OK.
QWidget* DialogItem(QDialog* dialog, int id);

// The picture preview of style 1 for the current file; false when it
// could not be drawn.
bool PicturePreview();
// "ABCDEFGHILMNOPQRSTUVWXYZ", CR LF, "abcdefghilmnopqrstuvwxyz", CR LF, "0123456789".
QString FontSampleText();
QString TrimAtNul(const QString& text);

}  // namespace mDialog
