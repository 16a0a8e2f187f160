// cReq: simple GET and POST requests whose texts travel in GB2312 (code
// page 936), and a one-shot variant of the port notice to the client.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <memory>

#include "service/foundation/dictionary.h"

class QNetworkAccessManager;
class QNetworkReply;

// The asynchronous request object under cReq: open, headers, send, then the
// ready state (4 complete) and the HTTP status, as an XML-HTTP object gives
// them. Runs on Qt's event loop: its progress needs the loop pumped.
class XmlHttpRequest {
public:
    XmlHttpRequest();
    ~XmlHttpRequest();
    void Open(const QByteArray& method, const QString& url);
    void SetRequestHeader(const QByteArray& name, const QByteArray& value);
    void Send(const QByteArray& body = {});
    // 0 unsent, 1 opened, 2 sent, 3 receiving, 4 complete.
    int ReadyState() const;
    // The answer's HTTP status; 0 until an answer came (or when none can).
    int Status() const;
    QByteArray ResponseBody() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class cReq {
public:
    cReq();
    ~cReq();

    // Sends the port notice once; failures are shown in message boxes.
    void PostNotifyCientServer(std::int32_t serverPort, std::int32_t listenport);
    // Creates the request object and an empty header list, and keeps the URL.
    void Init(const QString& Url);
    // A header name already added raises error 457 (names compare case-sensitively).
    void add_header(const QString& Key, const QString& Value);
    // The empty body: a GET without the headers; otherwise a POST of the body
    // in GB2312 with the headers in insertion order. The answer's body
    // decoded from GB2312. Raises when the answer is not complete after
    // about 3 seconds, or when Init did not run.
    QString GetResult(const QString& body);

    QString Url() const { return url_; }

private:
    std::unique_ptr<XmlHttpRequest> request_;
    QString url_;
    std::shared_ptr<Dictionary> headers_;
};
