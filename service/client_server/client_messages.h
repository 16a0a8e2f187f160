// The client protocol's interpreter: one JSON line of a client at a time
// (handshake, login, heartbeat, request), answered with the replies of
// ClientText and dispatched to the form's handlers.
#pragma once

#include <QSet>
#include <QString>
#include <cstdint>
#include <memory>

class Dictionary;

// What the interpreter calls on the main form. Every handler may raise
// rt::VbError; a request goes on with its next step and answers with the
// last error.
class ClientRequestHost {
public:
    virtual ~ClientRequestHost() = default;
    // ---- the connection and the log view
    virtual void SendData(std::int32_t sox, const QString& text) = 0;  // one packet, no line end
    virtual void CloseClient(std::int32_t sox) = 0;
    virtual void SetHandshaked() = 0;
    virtual void showMsg(const QString& msg, bool show) = 0;
    virtual void NotifyClient(const QString& text) = 0;
    virtual QString GetServiceVersion() = 0;
    // ---- routes
    virtual void ApplyPlayVolumn(std::int32_t level) = 0;
    virtual void SetDeviceSn(const QString& serial) = 0;
    // Selects device option n as a user's click would (n = 4 also sets
    // sipAsDevice) and runs its click handler.
    virtual void CheckDeviceOption(std::int16_t n) = 0;
    virtual void SetCid(const QString& cid) = 0;
    virtual void DeferCallTo(const QString& number) = 0;
    virtual std::int32_t GetSpkVolumn() = 0;
    virtual std::int32_t GetMicVolumn() = 0;
    virtual void MergeSessionConfig(const Dictionary& config) = 0;
    virtual void ApplySettings(bool show) = 0;
    virtual void SetMicVolumn(std::int32_t level) = 0;
    virtual void SetSpkVolumn(std::int32_t level) = 0;
    virtual void BoxSendDTMF(const QString& digits) = 0;
    virtual void DeferPlay(const QString& file, bool online, bool overlap) = 0;
    virtual void DeferPausePlay() = 0;
    virtual void DeferResumePlay() = 0;
    virtual void DoStopPlay(const QString& file, bool noDelay) = 0;
    virtual std::int32_t DoSipLogin(const QString& sipUrl, const QString& userName, const QString& password) = 0;
    virtual void DoSipLogout(std::int32_t accId) = 0;
    // The answer of a sipLogin (its broadcast, and its reply unless "m":1)
    // has been sent.
    virtual void SipLoginAnswered(std::int32_t accId) { (void)accId; }
    virtual void DoHangup(bool keepNumbers, bool reset) = 0;
    virtual void DoOffhook() = 0;
    virtual void HideWindow() = 0;
    virtual void ShowWindow() = 0;
    // Waits 500 ms serving messages, then unloads the form (ends the process).
    virtual void CloseService() = 0;
};

class ClientMessages {
public:
    enum MessageType { MsgHandshake = 0, MsgHandshakeReply = 1, MsgLogin = 2, MsgHeartbeat = 3, MsgRequest = 4 };

    explicit ClientMessages(ClientRequestHost& host) : host_(host) {}

    void ProcessMessage(std::int32_t inSox, const QString& line);
    // A connection ended: its next index starts a new connection.
    void ConnectionClosed(std::int32_t inSox);

    const QString& mClientUser() const { return clientUser_; }

    // The line with the values of secret keys replaced by "***".
    static QString MaskSecrets(const QString& line);

private:
    // The line as the debug traces show it (secrets masked, cut at 4 KiB),
    // made only when a debug trace is written.
    class Shown {
    public:
        explicit Shown(const QString& line) : line_(line) {}
        const QString& Text() const;

    private:
        const QString& line_;
        mutable QString text_;
        mutable bool made_ = false;
    };
    static void Debug(const QString& head, const Shown& shown);
    void Request(std::int32_t inSox, Dictionary& msg, const Shown& shown);

    ClientRequestHost& host_;
    QString clientUser_;
    QSet<std::int32_t> established_;  // connections whose first line was a JSON object
    QSet<std::int32_t> rejected_;     // connections whose first line was not: closed, ignored
};
