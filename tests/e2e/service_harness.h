// Runs the built service from a program folder of its own (its settings, data
// and runtime folders inside it too) and talks to it as a client over
// loopback TCP, with exact bytes.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdint>
#include <functional>
#include <memory>

#include "tests/support/loopback.h"

namespace e2e {

// A free TCP port on 127.0.0.1.
using testnet::FreePort;

class Service {
public:
    Service();
    ~Service();
    // The program folder (copies of the programs and libraries of the build).
    QString Folder() const { return dir_.path(); }
    // An environment variable for the next Launch (on top of the test's own).
    void SetEnv(const QString& name, const QString& value) { env_.insert(name, value); }
    // A file-size limit (RLIMIT_FSIZE, bytes) for the next Launch; 0: none.
    void SetFileSizeLimit(qint64 bytes) { fileSizeLimit_ = bytes; }
    // The next Launch runs the service as `uid` (group `uid` too), in a
    // program folder given to that user (root only).
    bool SetUser(int uid);
    // Writes a file into the program folder (folders made as needed).
    bool WriteFile(const QString& relativePath, const QByteArray& bytes) const;
    // Starts vostrel (offscreen, in its folder) with the arguments.
    bool Launch(const QStringList& args);
    // Launches it and waits until it listens on `port` (at idle priority on
    // a busy machine its start takes many seconds). When it ended because
    // `port` was taken (by a program that is not a test, after the test
    // picked it), it starts again on a fresh port, its "--l=" argument and
    // `port` changed to that one.
    bool Start(const QStringList& args, int& port, int timeoutMs = 60000);
    // After a Launch with "--l=<port>": waits as Start does, launching again
    // on a fresh port as Start does.
    bool AwaitListening(int& port, int timeoutMs = 60000);
    // Ends the process unless it ended already, as a user's end does
    // (SIGTERM); fails the case when it does not end cleanly within 30 s.
    void Stop();
    bool WaitExit(int timeoutMs);
    int ExitCode() const;
    QProcess& Process() { return proc_; }
    // The daily log of the instance: its path, its bytes, and its text
    // decoded from the Chinese code page.
    QString LogPath(int instance = 0) const;
    QByteArray LogBytes(int instance = 0) const;
    QString Log(int instance = 0) const;
    // Waits (real time: the service runs on its own) until the log holds
    // `text`; false at the limit or when the process ended without it.
    bool WaitLog(const QString& text, int limitMs = 15000, int instance = 0) const;
    // The same until the log holds `text` at least `count` times.
    bool WaitLogCount(const QString& text, int count, int limitMs = 15000, int instance = 0) const;

private:
    QTemporaryDir dir_;
    QProcess proc_;
    QProcessEnvironment env_;
    qint64 fileSizeLimit_ = 0;
    int uid_ = -1;
    QStringList args_;  // of the last Launch
};

// A line with CR LF as one framed packet (count = length - 1, little-endian).
QByteArray Framed(const QByteArray& line);

// One client connection.
class Client {
public:
    ~Client();
    // `receiveBuffer`: see testnet::ConnectLoopback.
    bool Connect(int port, int receiveBuffer = 0);
    void Close();
    // Ends the sending direction (the service reads the end of the stream).
    void ShutdownWrite();
    // A line with CR LF, framed (count = length - 1, little-endian) or bare.
    void Send(const QString& line, bool framed = true);
    void SendRaw(const QByteArray& bytes);
    // The next framed packet's payload; empty after `timeoutMs` without one
    // (the default leaves room for a slow build: a reply comes sooner).
    QByteArray Next(int timeoutMs = 15000);
    // Every packet that arrives within `ms`.
    QList<QByteArray> Drain(int ms);
    // Collects packets into `seen` until one that `last` accepts (true) or
    // until `timeoutMs` passed without it (false).
    bool Until(const std::function<bool(const QByteArray&)>& last, QList<QByteArray>* seen,
               int timeoutMs = 10000);
    // Whether the service closed the connection (waits up to `timeoutMs`).
    bool ClosedByPeer(int timeoutMs = 3000);
    int Fd() const { return fd_; }

private:
    bool fill(int timeoutMs);
    int fd_ = -1;
    QByteArray buf_;
    qsizetype read_ = 0;  // where the next packet in buf_ starts
    bool eof_ = false;
};

}  // namespace e2e
