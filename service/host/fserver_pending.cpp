// Members of the main form whose subsystems are not part of this build yet.
// Each traces that it was called and does nothing; the subsystem's own file
// replaces its entries here.
#include "service/host/fserver.h"
#include "service/host/trace.h"

namespace {
void pending(const char* name) { modTrace::Trace(QStringLiteral("not available in this build: ") + name); }
}  // namespace


// Recording and playback.
void FServer::DoCallRecord() { pending("DoCallRecord"); }
void FServer::DoStopCallRecord(bool) { pending("DoStopCallRecord"); }
void FServer::DoStopCallAllRecord() { pending("DoStopCallAllRecord"); }
void FServer::DoDialRecord() { pending("DoDialRecord"); }
void FServer::DoStopDialRecord() { pending("DoStopDialRecord"); }
void FServer::MakeConversationFolder() { pending("MakeConversationFolder"); }
void FServer::DoStopPlay(const QString&, bool) { pending("DoStopPlay"); }
void FServer::DoPlay(const QString&, bool, bool) { pending("DoPlay"); }
void FServer::DoPausePlay() { pending("DoPausePlay"); }
void FServer::DoResumePlay() { pending("DoResumePlay"); }
void FServer::ApplyPlayVolumn(std::int32_t) { pending("ApplyPlayVolumn"); }


