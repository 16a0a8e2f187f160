// The common dialogs with the dialog module's hook on them (Qt's own
// dialogs, not the desktop's). Each turns its signals and events into the
// hook's messages: its first show into CDN_INITDONE or WM_INITDIALOG, a
// new current file into CDN_SELCHANGE, a folder into CDN_FOLDERCHANGE, a
// file type into CDN_TYPECHANGE, Open or Save into CDN_FILEOK (or, for a
// file another program holds locked, CDN_SHAREVIOLATION), the font
// dialog's Apply into WM_COMMAND 1026, and its end into WM_DESTROY.
#pragma once

#include <QColorDialog>
#include <QFileDialog>
#include <QFontDialog>
#include <cstdint>

class HookedFileDialog : public QFileDialog {
public:
    // Without the hook (style 0) the dialog runs as it is.
    HookedFileDialog(QWidget* parent, bool hooked);
    ~HookedFileDialog() override;
    void accept() override;

protected:
    void showEvent(QShowEvent* e) override;

private:
    std::int32_t notify(std::int32_t code, const QString& path);
    // The path in the file-name box, as the dialog will return it.
    QString chosenPath() const;
    bool hooked_;
    bool initDone_ = false;
};

// The font dialog with a colour box among its effects and an Apply button.
class HookedFontDialog : public QFontDialog {
public:
    explicit HookedFontDialog(QWidget* parent);
    ~HookedFontDialog() override;

protected:
    void showEvent(QShowEvent* e) override;

private:
    bool initDone_ = false;
};

class HookedColorDialog : public QColorDialog {
public:
    explicit HookedColorDialog(QWidget* parent);
    ~HookedColorDialog() override;

protected:
    void showEvent(QShowEvent* e) override;

private:
    bool initDone_ = false;
};

// Whether another holder keeps the file locked (flock), which is what a
// sharing violation is here.
bool FileLockedByOthers(const QString& path);
