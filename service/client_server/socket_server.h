// The main form's loopback server: the listening socket on 127.0.0.1 (the
// fixed port of --l= or a short pseudo-random search from 30358), the
// self-test connection, the port notice, the two client tables, the lines of
// arriving packets and the handshake and heartbeat timers. The main form owns
// one SocketServer and calls StartSocketServer near the end of its load.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/core/winmsg.h"
#include "platform/forms/controls.h"
#include "service/client_server/sox.h"

// The client sockets, in the order they were added (key: socket index,
// item: 1). Adding an existing key fails.
class ClientTable {
public:
    bool Exists(std::int32_t key) const;
    bool Add(std::int32_t key, std::int16_t item = 1);
    bool Remove(std::int32_t key);
    std::int32_t Count() const { return static_cast<std::int32_t>(keys_.size()); }
    const std::vector<std::int32_t>& Keys() const { return keys_; }

private:
    std::vector<std::int32_t> keys_;
};

class SocketServer {
public:
    // What the main form gives the server.
    struct Form {
        plat::HWND hwnd = 0;                                        // the main window
        std::function<void(const QString&)> PrintInForm;            // the log box
        std::function<void(std::int32_t, const QString&)> ProcessMessage;  // one client line
        // Unload the form and end the program with the exit code: 0 for an
        // orderly end, non-zero when the service could not start serving.
        std::function<void(int)> UnloadAndEnd;
        std::function<void(std::int32_t)> ClientClosed;             // a connection ended
        // The form's timer tmrHandleShakeChecked (2000 ms, disabled at
        // start), which a connection enables.
        plat::forms::Timer* tmrHandleShakeChecked = nullptr;
    };

    explicit SocketServer(Form form);
    ~SocketServer();

    void StartSocketServer();
    // Tests pick a free port a moment before the start; a program that is
    // not a test may take it meanwhile. With `pick` set, a given port found
    // taken is replaced by one it picks (up to kAttempts times) before the
    // start gives up.
    static void SetFreshPortForTests(std::function<std::int32_t()> pick);
    bool ListenSocketServer(bool search);
    void TestSocketConnection();
    void StopSocketServer();

    void Sox_OnConnection(std::int32_t inSox);
    void Sox_OnClose(std::int32_t inSox);
    void Sox_OnDataArrival(std::int32_t inSox, const QByteArray& inData);
    void Sox_OnError(const QString& inDescription);


    // The first port of the search and the message box when none is free.
    static constexpr std::int32_t kFirstPort = 30358;
    static constexpr int kAttempts = 10;
    // The exit code of a start that cannot serve (no port could be had), so
    // that a supervisor sees the failure.
    static constexpr int kExitNotServing = 1;
    // How long the end of the process waits for clients to take what they
    // were sent (within the orderly stop's own deadline).
    static constexpr std::uint32_t kFlushLimitMs = 2000;
    // The port notice to the client application (the host's by default).
    std::function<void(std::int32_t clientPort, std::int32_t servicePort)> NotifyNegotiatedPort;

    std::unique_ptr<cSox> Sox;
    std::int32_t mServerPort = 0;
    std::int32_t mTestSox = 0;
    ClientTable mClients;
    ClientTable mNotifyClients;

private:
    Form form_;
};
