// The main form's side of the client server: it owns the SocketServer and
// hands it the form's window, log box, timers and line handler.
#include "service/client_server/client_messages.h"
#include "service/client_server/socket_server.h"
#include "service/host/fserver.h"
#include "service/host/mmain.h"

void FServer::StartSocketServer() {
    if (!mSocketServer) {
        SocketServer::Form form;
        form.hwnd = hWnd();
        form.PrintInForm = [this](const QString& text) { PrintInForm(text); };
        form.ProcessMessage = [this](std::int32_t inSox, const QString& line) { ProcessMessage(inSox, line); };
        form.UnloadAndEnd = [this](int exitCode) {
            mExitCode = exitCode;
            Unload(vbFormCode);
        };
        form.ClientClosed = [this](std::int32_t inSox) {
            if (mMessages) mMessages->ConnectionClosed(inSox);
        };
        form.tmrHandleShakeChecked = tmrHandleShakeChecked;
        mSocketServer = std::make_shared<SocketServer>(form);
    }
    mSocketServer->StartSocketServer();
}

void FServer::StopSocketServer() {
    if (mSocketServer) mSocketServer->StopSocketServer();
}

void FServer::FlushClientReplies() {
    // The orderly stop's deadline ends the process if the clients do not take it all.
    if (mSocketServer && mSocketServer->Sox) mSocketServer->Sox->FlushSends(SocketServer::kFlushLimitMs);
}

std::int32_t FServer::ServerPort() const { return mSocketServer ? mSocketServer->mServerPort : 0; }

