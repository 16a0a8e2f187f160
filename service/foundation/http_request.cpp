/*
 * Sends HTTP requests through Qt's network manager and lets callers poll for the answer.
 * XmlHttpRequest keeps one request in its Impl: Open resets it, SetRequestHeader and Send need
 * state 1, and the reply's signals then move the state on while the event loop runs. cReq sits on
 * top: Init must come before add_header and GetResult, which sends, waits in steps and decodes the
 * answer. PostNotifyCientServer runs Init itself when needed and shows request errors in a message
 * box instead of passing them on.
 */
#include "service/foundation/http_request.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include "platform/core/codec.h"
#include "platform/core/prompter.h"
#include "platform/core/winmsg.h"
#include "service/foundation/errors.h"
#include "service/host/mmain.h"
#include "service/host/port_notice.h"

// ---- XmlHttpRequest -------------------------------------------------------------------

struct XmlHttpRequest::Impl {
    QNetworkAccessManager manager;
    // Set only between Send and the end of the answer; the signal handlers and Drop test it before
    // use.
    QNetworkReply* reply = nullptr;
    QByteArray method;
    QString url;
    QList<QPair<QByteArray, QByteArray>> headers;
    int state = 0;
    int status = 0;
    QByteArray body;

    // Disconnecting must come before abort, because abort makes the reply emit finished, and that
    // handler would overwrite state, status and body. The deletion is left to the event loop.
    void Drop() {
        if (!reply) return;
        QObject::disconnect(reply, nullptr, nullptr, nullptr);
        reply->abort();
        reply->deleteLater();
        reply = nullptr;
    }
};

XmlHttpRequest::XmlHttpRequest() : impl_(std::make_unique<Impl>()) {}

// The reply's handlers hold a bare pointer to Impl, so a running reply has to be cut off before
// Impl is destroyed.
XmlHttpRequest::~XmlHttpRequest() { impl_->Drop(); }

void XmlHttpRequest::Open(const QByteArray& method, const QString& url) {
    // The address is checked before anything changes, so a refused URL leaves the earlier request
    // and its answer as they were.
    QUrl u(url);
    if (!u.isValid() || (u.scheme() != "http" && u.scheme() != "https"))
        throw rt::VbError(5, QStringLiteral("The system cannot locate the resource specified."), "msxml");
    impl_->Drop();
    impl_->method = method;
    impl_->url = url;
    impl_->headers.clear();
    impl_->state = 1;
    impl_->status = 0;
    impl_->body.clear();
}

void XmlHttpRequest::SetRequestHeader(const QByteArray& name, const QByteArray& value) {
    if (impl_->state != 1) throw rt::VbError(5, QStringLiteral("Unspecified error"), "msxml");
    impl_->headers.append({name, value});
}

void XmlHttpRequest::Send(const QByteArray& body) {
    if (impl_->state != 1) throw rt::VbError(5, QStringLiteral("Unspecified error"), "msxml");
    QNetworkRequest request{QUrl(impl_->url)};
    // Redirects are not followed: a 302 is handed to the caller as the status, with its own body.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Headers whose names differ only in case are one field on the wire
    // (HTTP names are case-blind): their values are joined by ", " under
    // the first spelling, which is what two such fields mean.
    QList<QPair<QByteArray, QByteArray>> fields;
    // Merging is needed because setRawHeader replaces an earlier value of the same name. "Accept:
    // a" followed by "ACCEPT: b" is sent as "Accept: a, b".
    for (const auto& h : impl_->headers) {
        bool merged = false;
        for (auto& f : fields) {
            if (f.first.compare(h.first, Qt::CaseInsensitive) == 0) {
                f.second += ", " + h.second;
                merged = true;
                break;
            }
        }
        if (!merged) fields.append(h);
    }
    for (const auto& f : fields) request.setRawHeader(f.first, f.second);
    Impl* impl = impl_.get();
    impl->reply = impl->manager.sendCustomRequest(request, impl->method, body);
    impl->state = 2;
    QObject::connect(impl->reply, &QNetworkReply::metaDataChanged, [impl] {
        if (!impl->reply) return;
        QVariant code = impl->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (code.isValid()) {
            impl->status = code.toInt();
            impl->state = 3;
        }
    });
    // Runs for failures too. When no HTTP answer came, as with a refused connection, the state
    // becomes 4 while the status is 0, so callers must look at both.
    QObject::connect(impl->reply, &QNetworkReply::finished, [impl] {
        QNetworkReply* r = impl->reply;
        if (!r) return;
        QVariant code = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        impl->status = code.isValid() ? code.toInt() : 0;
        impl->body = r->readAll();
        impl->state = 4;
        r->deleteLater();
        impl->reply = nullptr;
    });
}

int XmlHttpRequest::ReadyState() const { return impl_->state; }
int XmlHttpRequest::Status() const { return impl_->status; }
QByteArray XmlHttpRequest::ResponseBody() const { return impl_->body; }

// ---- cReq -------------------------------------------------------------------------------

namespace {

void showMessage(const QString& text) { plat::MessageBox(plat::Prompt{text, {}, plat::MB_OK, plat::IDOK}); }

// The error of reading an answer that is not complete.
[[noreturn]] void raiseNotReady() {
    throw rt::VbError(static_cast<int>(0x8000000A),
                      QStringLiteral("The data necessary to complete this operation is not yet available."),
                      QStringLiteral("msxml"));
}

}  // namespace

cReq::cReq() = default;
cReq::~cReq() = default;

// Starts over: replacing the request object aborts a reply still running, and headers added
// earlier are gone.
void cReq::Init(const QString& Url) {
    request_ = std::make_unique<XmlHttpRequest>();
    headers_ = std::make_shared<Dictionary>();
    url_ = Url;
}

void cReq::add_header(const QString& Key, const QString& Value) {
    if (!headers_) rt::Raise(rt::ErrObjectNotSet);
    headers_->Add(rt::Value(Key), rt::Value(Value));
}

QString cReq::GetResult(const QString& body) {
    if (!request_) rt::Raise(rt::ErrObjectNotSet);
    if (body.isEmpty()) {
        request_->Open("GET", url_);
        request_->Send();
    } else {
        request_->Open("POST", url_);
        for (std::int32_t i = 0; i < headers_->Count(); ++i)
            request_->SetRequestHeader(headers_->KeyAt(i).ToText().toLatin1(), plat::ToCp936(headers_->ItemAt(i).ToText()));
        request_->Send(plat::ToCp936(body));
    }
    // Even a quick answer costs this first second. Up to four further waits follow, so the limit
    // is 1000 + 4 x 500 = 3000 ms.
    MMain::WaitMs(1000);
    for (int waited = 0; waited < 2000; waited += 500) {
        if (request_->Status() > 0 && request_->ReadyState() == 4) break;
        MMain::WaitMs(500);
    }
    // A failed connection (state 4, status 0) raises the same error as a timeout. An HTTP error
    // such as 404 passes, and its body is returned.
    if (request_->ReadyState() != 4 || request_->Status() <= 0) raiseNotReady();
    return plat::FromCp936(request_->ResponseBody());
}

void cReq::PostNotifyCientServer(std::int32_t serverPort, std::int32_t listenport) {
    try {
        if (!request_) Init(QString());
        QString body = MMain::UrlEncode(QStringLiteral("act=vostrel&data=127.0.0.1:") + QString::number(listenport));
        request_->Open("POST", QStringLiteral("http://127.0.0.1:") + QString::number(serverPort));
        // The character count is also the byte count, because toLatin1 gives one byte for each
        // character.
        request_->SetRequestHeader("Content-Length", QByteArray::number(body.size()));
        request_->SetRequestHeader("CONTENT-TYPE", "application/x-www-form-urlencoded");
        request_->Send(body.toLatin1());
    } catch (const rt::VbError& e) {
        showMessage(QStringLiteral("通知协商端口失败，错误号:") + QString::number(e.Number()));
        return;
    }
    XmlHttpRequest* r = request_.get();
    plat::WaitMs(2000, [r] { return r->ReadyState() == 4; });
    // Status is filled in as soon as the answer's headers arrive, so 200 counts even while the
    // body is still coming. With no answer at all the message shows 0.
    if (r->Status() != 200) {
        showMessage(QStringLiteral("通知协商端口失败，服务端口") + QString::number(serverPort) +
                    QStringLiteral("返回Http错误:") + QString::number(r->Status()));
    }
}
