/*
 * Handles the JSON lines of client connections: each line is parsed, dispatched by its "t" number,
 * and a request is dispatched again by its route "r" to calls on host_. ProcessMessage keeps two
 * sets of connection numbers, those that have sent a valid first line and those refused for a bad
 * one; ConnectionClosed has to clear both when a connection ends. Request runs its work in guarded
 * steps, so a bad field turns into a failure reply instead of an exception leaving the handler.
 * The logged text of a line has its secrets masked, and is made only when a log line needs it.
 */
#include "service/client_server/client_messages.h"

#include <QRegularExpression>
#include <functional>

#include "service/client_server/client_texts.h"
#include "service/foundation/dictionary.h"
#include "service/foundation/errors.h"
#include "service/foundation/json.h"
#include "service/host/mmain.h"
#include "service/host/trace.h"

namespace {

// The request id in its JSON form: a number as its digits, a text as a JSON
// string, null when the request carries none.
QString requestId(const rt::Value& id) {
    // The result is pasted into a reply as it stands, so it must be valid JSON: 7 gives 7, while
    // the text 7 is quoted by ClientText. Objects and other types fall to the default and are
    // answered as null.
    switch (id.Type()) {
    case rt::VType::Empty:
    case rt::VType::Null: return QStringLiteral("null");
    case rt::VType::Boolean: return id.BoolRef() ? QStringLiteral("true") : QStringLiteral("false");
    case rt::VType::Integer:
    case rt::VType::Long:
    case rt::VType::Decimal:
    case rt::VType::Double: return id.ToText();
    case rt::VType::String: return ClientText::Quoted(id.StringRef());
    default: return QStringLiteral("null");
    }
}

// The "m" rule: present and neither 0 nor false asks for no reply.
bool noReply(const rt::Value& m) {
    // A missing "m" means a reply is wanted. A value that can't be turned into a boolean still
    // counts as present, so the catch gives true.
    if (m.IsEmpty()) return false;
    try {
        return m.ToBoolean();
    } catch (const rt::VbError&) {
        return true;
    }
}

}  // namespace

QString ClientMessages::MaskSecrets(const QString& line) {
    // Every key masked holds one of these words.
    if (!line.contains(QLatin1String("password"), Qt::CaseInsensitive) &&
        !line.contains(QLatin1String("aliyunkey"), Qt::CaseInsensitive))
        return line;
    // Group 1 is the optional quote around the key and must close again as \1; group 4 is the
    // value, quoted or bare. The closing quote of a value is optional so that a text cut off
    // inside a secret is still masked to its end. The object is static, so the pattern is set up
    // once.
    static const QRegularExpression re(
        QStringLiteral(R"((["']?)\b(password|softPhonePassword|aliyunKeySecret|aliyunKeyID)\1(\s*:\s*))"
                       R"(("(?:[^"\\]|\\.)*"?|'(?:[^'\\]|\\.)*'?|[^,}\]\s]*))"),
        QRegularExpression::CaseInsensitiveOption);
    QString out = line;
    // Key, quotes and spacing are kept and the value always becomes a quoted one:
    // {"password":"abc","n":1} gives {"password":"***","n":1}, and password: 12 gives password:
    // "***".
    out.replace(re, QStringLiteral(R"(\1\2\1\3"***")"));
    return out;
}

void ClientMessages::ConnectionClosed(std::int32_t inSox) {
    // Connection numbers can be used again. A mark left here would let a new connection skip the
    // first-line check, or have all its lines ignored.
    established_.remove(inSox);
    rejected_.remove(inSox);
}

const QString& ClientMessages::Shown::Text() const {
    // Made at the first call and kept for the second log line of the same message. The flag is
    // separate from the text, so an empty result is kept too.
    if (!made_) {
        text_ = MaskSecrets(modTrace::Clipped(line_));
        made_ = true;
    }
    return text_;
}

void ClientMessages::Debug(const QString& head, const Shown& shown) {
    // Text() is reached only when Verbose is on, which spares the masking otherwise.
    if (MMain::Verbose) MMain::LogDebug(head + shown.Text());
}

void ClientMessages::ProcessMessage(std::int32_t inSox, const QString& line) {
    const Shown shown(line);
    Debug(QStringLiteral("Enter ProcessMessage, msg="), shown);
    rt::ObjectRef parsed = JSON::ParseJson(line);
    auto msg = std::dynamic_pointer_cast<Dictionary>(parsed);
    if (rejected_.contains(inSox)) return;  // the rest of a refused connection's data
    // Only the first line decides about the connection. Once it is established, a line that is no
    // JSON object is logged and dropped, and the connection stays open.
    if (!established_.contains(inSox)) {
        if (!msg) {
            // Not a client of ours (a web page posting to the port, say).
            modTrace::Trace("closed connection " + QString::number(inSox) + ": its first line is not a JSON object");
            // Marked before the close, so that a ConnectionClosed reached from within CloseClient
            // finds the mark and removes it.
            rejected_.insert(inSox);
            host_.CloseClient(inSox);
            return;
        }
        established_.insert(inSox);
    }
    if (!parsed) {
        MMain::LogDebug("Leave ProcessMessage, message is not a valid json string");
        return;
    }
    if (!msg) {
        MMain::LogDebug("Leave ProcessMessage, not a valid message");
        return;
    }
    rt::Value t = msg->Item("t");
    std::int32_t type = -1;
    try {
        // Thrown into the catch below, so that a missing, null or object "t" ends the same way as
        // one that doesn't convert to a number.
        if (t.IsEmpty() || t.IsNull() || t.IsObject()) throw rt::VbError(rt::ErrTypeMismatch);
        type = t.ToLong();
    } catch (const rt::VbError&) {
        MMain::LogDebug("Leave ProcessMessage, not a valid message");
        return;
    }

    if (type == MsgHandshake) {
        auto body = msg->Item("b").As<Dictionary>();
        host_.showMsg(QString::fromUtf8("客户端 ") + QString::number(inSox) + QString::fromUtf8("已握手连接"), true);
        // Cleared first, so a handshake without a readable user doesn't leave the former name for
        // the login message.
        clientUser_.clear();
        if (body) {
            try {
                clientUser_ = body->Item("user").ToText();
            } catch (const rt::VbError&) {
            }
        }
        host_.SendData(inSox, ClientText::HandshakeReply());
        host_.SetHandshaked();
    }
    if (type == MsgLogin) {
        host_.showMsg(QString::fromUtf8("客户端已成功登录,用户:") + clientUser_, true);
        // The acknowledgement goes out before the version is fetched; the version follows as a
        // second message.
        host_.SendData(inSox, ClientText::Ack());
        QString version = host_.GetServiceVersion();
        host_.showMsg(QString::fromUtf8("服务版本:") + version, true);
        host_.SendData(inSox, ClientText::LoginVersion(version));
    }
    if (type == MsgHeartbeat) host_.SendData(inSox, ClientText::Ack());
    if (type == MsgRequest) {
        Request(inSox, *msg, shown);
        return;  // the request writes its own leave line where it has one
    }
    Debug(QStringLiteral("Leave ProcessMessage, msg="), shown);
}

void ClientMessages::Request(std::int32_t inSox, Dictionary& msg, const Shown& shown) {
    QString route;
    try {
        // An unreadable or null route stays empty. A route that matches no branch below runs no
        // step and is answered as a success.
        rt::Value r = msg.Item("r");
        if (!r.IsNull()) route = r.ToText();
    } catch (const rt::VbError&) {
    }
    const QString id = requestId(msg.Item("i"));
    const rt::Value bodyValue = msg.Item("b");
    const auto body = bodyValue.As<Dictionary>();

    // Each step runs on its own: a failing one is skipped and remembered.
    QString lastError;
    bool failed = false;
    std::int32_t loginAccount = 0;  // the account a sipLogin made
    // A failure doesn't stop the steps after it, which then work with the defaults of their
    // variables. With several failures, the reply carries the text of the last one.
    auto step = [&](const std::function<void()>& fn) {
        try {
            fn();
        } catch (const rt::VbError& e) {
            failed = true;
            lastError = e.Description();
        } catch (const std::exception& e) {
            failed = true;
            lastError = QString::fromUtf8(e.what());
        }
    };
    auto field = [&](const char* name) -> rt::Value {
        // Without an object in "b" every read throws, so the step around it is recorded as failed.
        if (!body) throw rt::VbError(rt::ErrObjectNotSet);
        return body->Item(QString::fromLatin1(name));
    };
    auto present = [&](const char* name) {
        if (!body) throw rt::VbError(rt::ErrObjectNotSet);
        rt::Value v = body->Item(QString::fromLatin1(name));
        // Only a missing, null or empty-text value is absent; 0 and false are present, so a volume
        // of 0 is applied.
        return !v.IsEmpty() && !v.IsNull() && !(v.IsString() && v.StringRef().isEmpty());
    };

    // These two get no reply at all, whatever "m" says.
    if (route == "scanDevices" || route == "getMac") return;
    if (route == "setPlayVolumn") {
        step([&] {
            if (present("volumn")) host_.ApplyPlayVolumn(field("volumn").ToLong());
        });
    } else if (route == "checkDevice") {
        std::int16_t n = 0;
        step([&] {
            rt::Value v = field("n");
            if (!v.IsEmpty()) n = v.ToInteger();
        });
        step([&] {
            QString s = field("s").IsEmpty() ? QString() : field("s").ToText();
            if (!s.isEmpty()) host_.SetDeviceSn(s);
        });
        // Runs even when the reads above failed, then with n = 0, and after SetDeviceSn so that a
        // serial sent along is set first.
        step([&] { host_.CheckDeviceOption(n); });
    } else if (route == "makeCall") {
        step([&] {
            rt::Value cid = field("cid");
            if (!cid.IsEmpty() && !cid.ToText().isEmpty()) host_.SetCid(cid.ToText());
        });
        QString to;
        step([&] { to = field("to").ToText(); });
        step([&] { host_.DeferCallTo(to); });
    } else if (route == "getVolumn") {
        std::int32_t spk = 0, mic = 0;
        step([&] { spk = host_.GetSpkVolumn(); });
        step([&] { mic = host_.GetMicVolumn(); });
        // Sent in place of the general reply and without regard to "m"; a volume that couldn't be
        // read is reported as 0.
        host_.SendData(inSox, ClientText::Volumes(id, spk, mic));
        return;
    } else if (route == "setConfig") {
        step([&] {
            // No "config" is no failure, and the settings are applied all the same. A "config"
            // that is no object fails this step, but ApplySettings still runs.
            if (body && body->Exists("config")) {
                auto config = field("config").As<Dictionary>();
                if (!config) throw rt::VbError(rt::ErrTypeMismatch);
                host_.MergeSessionConfig(*config);
            }
        });
        step([&] { host_.ApplySettings(true); });
    } else if (route == "setSessionConfig") {
    } else if (route == "setMicVolumn") {
        step([&] {
            if (present("volumn")) host_.SetMicVolumn(field("volumn").ToLong());
        });
    } else if (route == "setSpkVolumn") {
        step([&] {
            if (present("volumn")) host_.SetSpkVolumn(field("volumn").ToLong());
        });
    } else if (route == "sendDTMF") {
        step([&] {
            if (present("dtmf")) host_.BoxSendDTMF(field("dtmf").ToText());
        });
    } else if (route == "play") {
        step([&] {
            if (!present("file")) return;
            QString file = field("file").ToText();
            bool online = true, overlap = false;
            // Nested steps, so that a bad flag keeps its default and the file is still played,
            // though the reply reports the failure. An error in reading the file itself leaves the
            // outer step before DeferPlay.
            step([&] {
                rt::Value v = field("online");
                if (!v.IsEmpty()) online = v.ToBoolean();
            });
            step([&] {
                rt::Value v = field("overlap");
                if (!v.IsEmpty()) overlap = v.ToBoolean();
            });
            host_.DeferPlay(file, online, overlap);
        });
    } else if (route == "pause") {
        step([&] { host_.DeferPausePlay(); });
    } else if (route == "resume") {
        step([&] { host_.DeferResumePlay(); });
    } else if (route == "stopPlay") {
        QString file;
        bool noDelay = false;
        step([&] {
            rt::Value v = field("file");
            if (!v.IsEmpty()) file = v.ToText();
        });
        step([&] {
            rt::Value v = field("noDelay");
            if (!v.IsEmpty()) noDelay = v.ToBoolean();
        });
        step([&] { host_.DoStopPlay(file, noDelay); });
    } else if (route == "sipLogin") {
        QString url, user, password;
        step([&] { url = field("sipUrl").ToText(); });
        step([&] { user = field("userName").ToText(); });
        step([&] { password = field("password").ToText(); });
        step([&] { loginAccount = host_.DoSipLogin(url, user, password); });
        // Sent for a failed login too, with account 0, and in addition to the general reply below;
        // "m" doesn't hold it back.
        host_.NotifyClient(ClientText::SipLoginAnswer(id, loginAccount));
    } else if (route == "sipLogout") {
        std::int32_t acc = 0;
        step([&] { acc = field("accId").ToLong(); });
        step([&] { host_.DoSipLogout(acc); });
    } else if (route == "hangUp") {
        bool soft = false;
        step([&] {
            rt::Value v = field("soft");
            if (!v.IsEmpty()) soft = v.ToBoolean();
        });
        step([&] { host_.DoHangup(false, soft); });
    } else if (route == "offHook") {
        step([&] { host_.DoOffhook(); });
    } else if (route == "hide") {
        step([&] { host_.HideWindow(); });
    } else if (route == "show") {
        step([&] { host_.ShowWindow(); });
    } else if (route == "close") {
        host_.CloseService();
        // Leaves with no reply, so host_ isn't used again here after CloseService.
        return;
    }

    if (!noReply(msg.Item("m"))) {
        host_.SendData(inSox, failed ? ClientText::Failure(id, lastError) : ClientText::Success(id));
    }
    // Called after both answers have been handed over, and only when the login gave an account
    // above 0.
    if (loginAccount > 0) host_.SipLoginAnswered(loginAccount);
    Debug(QStringLiteral("Leave ProcessMessage, msg="), shown);
}
