// The port notice: tells the client application, on its loopback HTTP
// endpoint, the port the service listens on.
#pragma once

#include <QString>
#include <cstdint>

namespace MMain {

// POSTs "act=vostrel&data=127.0.0.1:<servicePort>" to
// http://127.0.0.1:<clientPort> up to 3 times until one is answered with
// status 200; waits 1002, 1004 and 1006 ms after failed attempts. Every
// failure is traced; nothing is shown.
void NotifyNegotiatedPort(std::int64_t clientPort, std::int64_t servicePort);

// Every character outside ASCII as the percent-escapes of its UTF-8 bytes.
QString UrlEncode(const QString& text);

// How long an attempt waits for the answer (2000 ms; tests shorten it).
void SetPortNoticeAnswerLimitForTests(int ms);

}  // namespace MMain
