/*
 * Ties a cSoxCtl engine to a window and hands its events on as callbacks. Calls go down through
 * cSox to the engine; events come back through the nested Handler, which traces transport lines
 * until Handshaked is set and calls the owner's callbacks where they are set. Init hooks the
 * engine and ShutDown unhooks it, while window messages reach it through modSox::Engine.
 */
#include "service/client_server/sox.h"

#include "service/host/trace.h"

namespace modSox {

std::shared_ptr<cSoxCtl> Engine;
bool CreationGuard = false;

plat::LRESULT SoxWndProc(const plat::Msg& m) {
    // Engine is empty after Reset, so a late message is traced and answered with 0 instead of
    // going through a null pointer.
    if (Engine) return Engine->WndProc(m);
    modTrace::Trace("fuck sox!");
    return 0;
}

plat::LRESULT SoxWndProc(plat::HWND hwnd, std::uint32_t uMsg, plat::WPARAM wParam, plat::LPARAM lParam) {
    return SoxWndProc(plat::Msg{hwnd, uMsg, wParam, lParam, {}});
}

void Reset() {
    // UnHook needs the engine, so it comes before the reference is dropped.
    if (Engine) Engine->UnHook();
    Engine.reset();
}

}  // namespace modSox

cSox::cSox(plat::HWND mainWindow) {
    // The guard is up just while the engine is made; the catch lowers it too, or a throwing
    // constructor would leave it set.
    modSox::CreationGuard = true;
    try {
        Sox = std::make_shared<cSoxCtl>();
    } catch (...) {
        modSox::CreationGuard = false;
        throw;
    }
    modSox::CreationGuard = false;
    // Set before AddListener, because the handler's methods use owner without a check.
    handler_.owner = this;
    Sox->AddListener(&handler_);
    Sox->hWnd = mainWindow;
    Sox->Init();
}

// The engine is shared and may outlive this object, so it must not keep a pointer to the member
// handler_.
cSox::~cSox() { Sox->RemoveListener(&handler_); }

QString cSox::ClientIp(std::int32_t inSox) { return Sox->Address(inSox); }

void cSox::Init() {
    // Turns the tracing of transport lines on again for a fresh start.
    Handshaked = false;
    Sox->Hook();
}

std::int32_t cSox::Connect(const QString& RemoteHost, std::int32_t RemotePort) {
    return Sox->Connect(RemoteHost, RemotePort);
}

std::int32_t cSox::Listen(const QString& inAddress, std::int32_t inPort) { return Sox->Listen(inAddress, inPort); }

std::int32_t cSox::SendData(std::int32_t inSox, const QString& inData) { return Sox->SendData(inSox, inData); }

std::int32_t cSox::SendData(std::int32_t inSox, const QByteArray& inData) { return Sox->SendData(inSox, inData); }

std::int32_t cSox::Shut(std::int32_t inSox) { return Sox->Shut(inSox); }

std::int32_t cSox::FlushSends(std::uint32_t limitMs) { return Sox->FlushSends(limitMs); }

std::int32_t cSox::ShutDown() {
    Sox->ShutDown();
    Sox->UnHook();
    return 0;
}

// ---- the engine's events --------------------------------------------------------------------

void cSox::Handler::OnError(std::int32_t, std::int32_t inError, const QString& inDescription, const QString&,
                            const QString&) {
    // Code 0 counts as no error and is neither traced nor passed on.
    if (inError == 0) return;
    modTrace::Trace("inError:" + QString::number(inError) + ", inDescription:" + inDescription);
    if (owner->OnError) owner->OnError(inDescription);
}

// The listener's lines and those of no socket are traced whole; a
// connection's lines within its share.
// Its callers look at Handshaked first: after the handshake nothing is
// traced, and their texts are not made.
void cSox::Handler::TransportLine(std::int32_t inSox, const QString& text) {
    // The sign is tested first, so State is not asked about a negative index.
    if (inSox < 0 || owner->Sox->State(inSox) == SoxListening) modTrace::Trace(text);
    else transport.Line(inSox, text);
}

void cSox::Handler::OnRecvProgress(std::int32_t inSox, std::int32_t bytesRecv, std::int32_t bytesRemaining) {
    if (owner->Handshaked) return;
    TransportLine(inSox, "bytesRecv:" + QString::number(bytesRecv) + ", bytesRemaining:" + QString::number(bytesRemaining));
}

void cSox::Handler::OnState(std::int32_t inSox, std::int32_t inState) {
    if (owner->Handshaked) return;
    TransportLine(inSox, "inState:" + QString::number(inState));
}

void cSox::Handler::OnStatus(std::int32_t inSox, const QString&, const QString& inStatus) {
    if (owner->Handshaked) return;
    TransportLine(inSox, "inStatus:" + inStatus);
}

void cSox::Handler::OnClose(std::int32_t inSox) {
    // Done whatever Handshaked says, since lines from before the handshake may have counted
    // against this index.
    transport.Closed(inSox);
    if (owner->OnClose) owner->OnClose(inSox);
}

void cSox::Handler::OnConnection(std::int32_t inSox) {
    if (owner->OnConnection) owner->OnConnection(inSox);
}

void cSox::Handler::OnDataArrival(std::int32_t inSox, const QByteArray& inData) {
    if (owner->OnDataArrival) owner->OnDataArrival(inSox, inData);
}
