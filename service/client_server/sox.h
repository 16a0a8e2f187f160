// cSox: the socket engine's face towards the main form. It creates the one
// cSoxCtl under the creation guard, points it at the main window, forwards
// the operations the service needs, traces the engine's transport events
// until the first client handshake (within a share per connection) and
// re-raises four events. modSox holds the
// engine reference and the window procedure the engine installs.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

#include "service/client_server/sox_ctl.h"
#include "service/client_server/sox_transport_trace.h"

namespace modSox {

// The engine SoxWndProc forwards to (set by the engine's Init; it keeps the
// engine alive) and the flag only the facade raises to create it.
extern std::shared_ptr<cSoxCtl> Engine;
extern bool CreationGuard;

plat::LRESULT SoxWndProc(const plat::Msg& m);
plat::LRESULT SoxWndProc(plat::HWND hwnd, std::uint32_t uMsg, plat::WPARAM wParam, plat::LPARAM lParam);

// Drops the engine reference (tests).
void Reset();

}  // namespace modSox

class cSox {
public:
    // mainWindow: the window handle of the main form.
    explicit cSox(plat::HWND mainWindow);
    ~cSox();
    cSox(const cSox&) = delete;
    cSox& operator=(const cSox&) = delete;

    QString ClientIp(std::int32_t inSox);
    void Init();
    std::int32_t Connect(const QString& RemoteHost, std::int32_t RemotePort);
    std::int32_t Listen(const QString& inAddress, std::int32_t inPort);
    std::int32_t SendData(std::int32_t inSox, const QString& inData);
    std::int32_t SendData(std::int32_t inSox, const QByteArray& inData);
    std::int32_t Shut(std::int32_t inSox);
    std::int32_t ShutDown();
    // The engine's FlushSends: what is queued for the clients goes out
    // before the process ends.
    std::int32_t FlushSends(std::uint32_t limitMs);

    bool Handshaked = false;

    // Events.
    std::function<void(const QString& inDescription)> OnError;
    std::function<void(std::int32_t inSox)> OnClose;
    std::function<void(std::int32_t inSox)> OnConnection;
    std::function<void(std::int32_t inSox, const QByteArray& inData)> OnDataArrival;

    // The engine (for its status accessors and tests).
    cSoxCtl& Engine() { return *Sox; }

private:
    // Handlers of the engine's events.
    struct Handler : SoxCtlEvents {
        cSox* owner = nullptr;
        SoxTransportTrace transport;
        void TransportLine(std::int32_t inSox, const QString& text);
        void OnClose(std::int32_t inSox) override;
        void OnConnection(std::int32_t inSox) override;
        void OnDataArrival(std::int32_t inSox, const QByteArray& inData) override;
        void OnError(std::int32_t inSox, std::int32_t inError, const QString& inDescription, const QString& inSource,
                     const QString& inSnipet) override;
        void OnRecvProgress(std::int32_t inSox, std::int32_t bytesRecv, std::int32_t bytesRemaining) override;
        void OnState(std::int32_t inSox, std::int32_t inState) override;
        void OnStatus(std::int32_t inSox, const QString& inSource, const QString& inStatus) override;
    };
    Handler handler_;
    std::shared_ptr<cSoxCtl> Sox;
};
