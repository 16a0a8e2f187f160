// The trace viewer's window: it listens on its socket in the runtime folder
// and shows every line the service sends.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QMainWindow>
#include <cstdint>
#include <map>

class QLocalServer;
class QLocalSocket;
class QPlainTextEdit;

namespace plat::tracer {

class Viewer : public QMainWindow {
    Q_OBJECT
public:
    // recordPath: when not empty, every received WM_COPYDATA's bytes are
    // appended to that file as a 32-bit little-endian length and the bytes.
    explicit Viewer(const QString& recordPath = {}, QWidget* parent = nullptr);
    ~Viewer() override;

    // Creates the runtime folder and starts listening; false with a reason.
    bool Listen(QString* error);
    QString SocketPath() const;
    int LineCount() const;

private:
    void onConnection();
    void onReadable(QLocalSocket* s);
    std::int32_t handle(std::uint32_t message, std::uint32_t wParam, const QByteArray& data);
    void showLine(const QByteArray& data);

    QLocalServer* server_ = nullptr;
    QPlainTextEdit* lines_ = nullptr;
    std::map<QLocalSocket*, QByteArray> buffers_;
    QFile record_;
    QString path_;
};

// Decodes the service's ANSI text (code page 936).
QString FromAnsi(const QByteArray& bytes);

}  // namespace plat::tracer
