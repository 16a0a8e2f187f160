// FServer2: the window for trying the recognizers on recorded files. The
// service shows it instead of its main window in recognition-test mode.
#pragma once

#include <QListWidget>
#include <QString>
#include <QWidget>
#include <cstdint>

class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

// The folder list: the folder itself, its parent ("..") and its subfolders.
// Choosing an entry moves the list there and raises Change.
class DirListBox : public QListWidget {
    Q_OBJECT
public:
    explicit DirListBox(QWidget* parent = nullptr);
    QString Path() const { return path_; }
    void SetPath(const QString& folder);
signals:
    void Change();

private:
    QString path_;
};

// The file list: the files of a folder that match its pattern.
class FileListBox : public QListWidget {
    Q_OBJECT
public:
    explicit FileListBox(QWidget* parent = nullptr);
    QString Path() const { return path_; }
    void SetPath(const QString& folder);
    QString Pattern = QStringLiteral("*.pcm;*.wav;*.ogg");
    QString FileName() const;  // the selected name, or empty

private:
    QString path_;
};

class FServer2 : public QWidget {
    Q_OBJECT
public:
    explicit FServer2(QWidget* parent = nullptr);
    ~FServer2() override;

    // Loads the window (its Load runs) and shows it.
    void Load();
    // Saves the folder of File1 (the Unload).
    void Form_Unload();

    void RunRecognitionTest();
    void RunWithWaitCursor();

    // Event handlers.
    void Dir1_Change();
    void txtPath_Change();
    void File1_DblClick();
    void optLocal_Click();
    void optXunfei_Click();
    void optAli_Click();
    void cmdStop_Click();

    QLabel* Label1;
    QLineEdit* txtPath;
    QLabel* Label3;
    QLabel* Label2;
    DirListBox* Dir1;
    FileListBox* File1;
    QGroupBox* Frame1;
    QRadioButton* optXunfei;
    QRadioButton* optAli;
    QRadioButton* optLocal;
    QPushButton* cmdStop;
    QFrame* Picture1;
    QLabel* lblXunfei;
    QPlainTextEdit* Text2;

    bool StopFlag = false;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void appendOutput(const QString& text);
    // Step 5 of a run: chunk after chunk until the end, a failure or the
    // stop. False when the recognizer is not logged in: it would take no
    // chunk, and the loop would read the same one again and again.
    bool recognitionLoop();
    // The path of a chosen file, converted when its extension is "ogg".
    QString prepare(const QString& path);
    void showFolder(const QString& folder);
};

namespace speech {
// Creates the recognition test window and loads it (test mode start-up).
FServer2* ShowRecognitionTestWindow();
}  // namespace speech
