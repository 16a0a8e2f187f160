/*
 * Receives trace records over a local socket and shows them as lines in a read-only text window.
 * Listen prepares the runtime folder and opens the socket, and from then on the Qt event loop
 * drives everything. Bytes from each accepted connection gather in a per-socket buffer until a
 * whole request is there; handle then acts on it and its 32-bit result goes back to the sender.
 * Copy-data requests are recorded raw if a record file is open, then decoded, reshaped and
 * appended to the window.
 */
#include "platform/tracer/viewer.h"

#include <QFontDatabase>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <cerrno>
#include <cstring>
#include <utility>
#include <iconv.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/tracer/tracer_wire.h"

namespace plat::tracer {

// Two output bytes per input byte are enough for well-formed text: ASCII stays one byte and a
// two-byte character becomes three, so 20 bytes holding 10 characters need 30 of the 56 reserved.
// Without a converter each byte is shown as one Latin-1 character.
QString FromAnsi(const QByteArray& bytes) {
    iconv_t cd = iconv_open("UTF-8", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1)) return QString::fromLatin1(bytes);
    QByteArray out(bytes.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(bytes.constData());
    std::size_t inLeft = static_cast<std::size_t>(bytes.size());
    char* o = out.data();
    std::size_t outLeft = static_cast<std::size_t>(out.size());
    while (inLeft > 0) {
        if (iconv(cd, &in, &inLeft, &o, &outLeft) != static_cast<std::size_t>(-1)) break;
        // iconv stops with its pointers at the offending byte, so text converted before it is
        // kept. One byte is replaced by U+FFFD and conversion resumes at the next; EINVAL is a
        // character cut off at the end.
        if (errno == EILSEQ || errno == EINVAL) {  // keep going past a bad byte
            ++in;
            --inLeft;
            if (outLeft >= 3) {
                std::memcpy(o, "\xEF\xBF\xBD", 3);
                o += 3;
                outLeft -= 3;
            }
            continue;
        }
        break;
    }
    iconv_close(cd);
    out.truncate(static_cast<int>(o - out.data()));
    return QString::fromUtf8(out);
}

Viewer::Viewer(const QString& recordPath, QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("WqTracer"));
    lines_ = new QPlainTextEdit(this);
    lines_->setReadOnly(true);
    lines_->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Beyond this many lines the oldest are dropped, which bounds the memory of a long-running
    // viewer.
    lines_->setMaximumBlockCount(100000);
    lines_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setCentralWidget(lines_);
    resize(900, 500);
    if (!recordPath.isEmpty()) {
        record_.setFileName(recordPath);
        record_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
    }
}

Viewer::~Viewer() {
    if (server_) server_->close();  // removes the socket file
}

QString Viewer::SocketPath() const { return path_; }
// Counts text blocks: an empty window already gives 1, and a record containing line breaks adds
// several.
int Viewer::LineCount() const { return lines_->document()->blockCount(); }

bool Viewer::Listen(QString* error) {
    std::string why;
    if (!PrepareRuntimeFolder(&why)) {
        if (error) *error = QString::fromStdString(why);
        return false;
    }
    RemoveStaleSockets();
    path_ = QString::fromStdString(plat::tracer::SocketPath(getpid()));
    // A leftover socket file with this very pid belongs to a process that exists, namely this one,
    // so the stale check above does not cover it; listening would fail on the existing name.
    QLocalServer::removeServer(path_);
    server_ = new QLocalServer(this);
    // The access option has to be set before listen, which creates the socket file with it.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path_)) {
        if (error) *error = path_ + QStringLiteral(": ") + server_->errorString();
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, &Viewer::onConnection);
    statusBar()->showMessage(path_);
    return true;
}

void Viewer::onConnection() {
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QLocalSocket* s = server_->nextPendingConnection()) {
        // Only this user's processes may talk to the viewer.
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(static_cast<int>(s->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            cred.uid != getuid()) {
            s->abort();
            s->deleteLater();
            continue;
        }
        connect(s, &QLocalSocket::readyRead, this, [this, s] { onReadable(s); });
        connect(s, &QLocalSocket::disconnected, this, [this, s] {
            buffers_.erase(s);
            s->deleteLater();
        });
        // Bytes may have arrived before readyRead was connected, and no further signal would
        // announce them.
        onReadable(s);
    }
}

void Viewer::onReadable(QLocalSocket* s) {
    // An answer to a sender that has gone ends the connection at once, and
    // its disconnected handler drops the buffer: the bytes are worked on
    // outside the map, and what the sender sent before it went is still shown.
    QByteArray buf = std::exchange(buffers_[s], QByteArray()) + s->readAll();
    bool connected = true;
    while (buf.size() >= kHeaderSize) {
        Header h;
        if (!DecodeHeader(reinterpret_cast<const unsigned char*>(buf.constData()), &h)) {
            buffers_.erase(s);  // not one of ours: drop the connection
            s->abort();
            return;
        }
        // A header announcing 10 bytes needs 26 in all; with 20 present the loop stops and the
        // rest is awaited. DecodeHeader has already bounded the size.
        if (buf.size() < kHeaderSize + static_cast<qsizetype>(h.size)) break;
        QByteArray data = buf.mid(kHeaderSize, h.size);
        buf.remove(0, kHeaderSize + h.size);
        std::uint32_t r = static_cast<std::uint32_t>(handle(h.message, h.wParam, data));
        if (!connected) continue;
        const char answer[4] = {static_cast<char>(r & 0xff), static_cast<char>((r >> 8) & 0xff),
                                static_cast<char>((r >> 16) & 0xff), static_cast<char>((r >> 24) & 0xff)};
        s->write(answer, 4);
        s->flush();
        // The exchange above left an entry for this socket, so a missing one means the
        // disconnected handler ran during write or flush.
        connected = buffers_.count(s) != 0;
    }
    // Storing after a disconnect would bring back an entry for a socket about to be deleted.
    if (connected) buffers_[s] = std::move(buf);
}

std::int32_t Viewer::handle(std::uint32_t message, std::uint32_t wParam, const QByteArray& data) {
    if (message == kCopyData) {
        // The record gets the bytes as received, before decoding; a length of 300 is written as 2C
        // 01 00 00.
        if (record_.isOpen()) {
            unsigned char len[4] = {static_cast<unsigned char>(data.size() & 0xff),
                                    static_cast<unsigned char>((data.size() >> 8) & 0xff),
                                    static_cast<unsigned char>((data.size() >> 16) & 0xff),
                                    static_cast<unsigned char>((data.size() >> 24) & 0xff)};
            record_.write(reinterpret_cast<const char*>(len), 4);
            record_.write(data);
        }
        showLine(data);
        return 1;
    }
    if (message == kShowWindow) {
        if (wParam == kShowNormal) {
            showNormal();
            raise();
            activateWindow();
        } else {
            showMinimized();
        }
        return 1;
    }
    return 0;
}

void Viewer::showLine(const QByteArray& data) {
    // program|@@|instance|@@|thread|@@|time|@@|fields, each field ending in TAB
    QString text = FromAnsi(data);
    QStringList parts = text.split(QStringLiteral("|@@|"));
    QString shown;
    // Separators inside the fields are put back by the join. With tabs between fields,
    // "app|@@|1|@@|42|@@|10:00|@@|a<TAB>b<TAB>" is shown as "10:00 app[42] a  b"; the instance is
    // left out. Text with fewer than five parts is shown whole.
    if (parts.size() >= 5) {
        QString fields = parts.mid(4).join(QStringLiteral("|@@|"));
        if (fields.endsWith('\t')) fields.chop(1);
        shown = parts[3] + QLatin1Char(' ') + parts[0] + QLatin1Char('[') + parts[2] + QStringLiteral("] ") +
                fields.replace('\t', QStringLiteral("  "));
    } else {
        shown = text;
    }
    lines_->appendPlainText(shown);
}

}  // namespace plat::tracer
