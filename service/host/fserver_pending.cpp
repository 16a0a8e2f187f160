// Members of the main form whose subsystems are not part of this build yet.
// Each traces that it was called and does nothing; the subsystem's own file
// replaces its entries here.
#include "service/host/fserver.h"
#include "service/host/trace.h"
#include "service/telephony/cpjsip.h"

namespace {
// Each entry below hands over its own name as a literal, so the trace shows which one was reached.
// The unnamed namespace keeps the helper private to this source file.
void pending(const char* name) { modTrace::Trace(QStringLiteral("not available in this build: ") + name); }
}  // namespace

// Devices: detection, voice-box control.
void FServer::CheckMicIn() { pending("CheckMicIn"); }
void FServer::ConnectMicToLine(bool) { pending("ConnectMicToLine"); }
void FServer::CloseDevice() { pending("CloseDevice"); }
void FServer::InitDevice(bool) { pending("InitDevice"); }
void FServer::optDeviceOpts_Click(std::int16_t) { pending("optDeviceOpts_Click"); }
// No level is stored, so the result is 0 whatever SetSpkVolumn was given before.
std::int32_t FServer::GetSpkVolumn() { pending("GetSpkVolumn"); return 0; }
std::int32_t FServer::GetMicVolumn() { pending("GetMicVolumn"); return 0; }
void FServer::SetSpkVolumn(std::int32_t) { pending("SetSpkVolumn"); }
void FServer::SetMicVolumn(std::int32_t) { pending("SetMicVolumn"); }
void FServer::BoxSendDTMF(const QString&) { pending("BoxSendDTMF"); }

// Recording and playback.
void FServer::DoCallRecord() { pending("DoCallRecord"); }
void FServer::DoStopCallRecord(bool) { pending("DoStopCallRecord"); }
void FServer::DoStopCallAllRecord() { pending("DoStopCallAllRecord"); }
void FServer::MakeConversationFolder() { pending("MakeConversationFolder"); }
void FServer::DoStopPlay(const QString&, bool) { pending("DoStopPlay"); }
void FServer::DoPlay(const QString&, bool, bool) { pending("DoPlay"); }
void FServer::DoPausePlay() { pending("DoPausePlay"); }
void FServer::DoResumePlay() { pending("DoResumePlay"); }
void FServer::ApplyPlayVolumn(std::int32_t) { pending("ApplyPlayVolumn"); }

// SIP adapter.
std::int32_t FServer::DoSipLogin(const QString&, const QString&, const QString&) { pending("DoSipLogin"); return 0; }
void FServer::DoSipLogout(std::int32_t) { pending("DoSipLogout"); }

// The fixed false sends a caller down its path without polarity detection.
bool FServer::IsPolarityDetectSupported() { pending("IsPolarityDetectSupported"); return false; }
void FServer::ReconnectPJSip() { pending("ReconnectPJSip"); }

// The SIP soft-phone class.
cPjsip::cPjsip() = default;
cPjsip::~cPjsip() = default;
// The "cPjsip." prefix tells these trace lines apart from those of the form's own members.
void cPjsip::SetMicLevel(std::int32_t) { pending("cPjsip.SetMicLevel"); }
void cPjsip::SetSpkLevel(std::int32_t) { pending("cPjsip.SetSpkLevel"); }
void cPjsip::ConnectMic(bool) { pending("cPjsip.ConnectMic"); }
void cPjsip::ConnectSpk(bool) { pending("cPjsip.ConnectSpk"); }
// The false tells the caller that no call was placed.
bool cPjsip::MakeCall(std::int32_t, const QString&) { pending("cPjsip.MakeCall"); return false; }
void cPjsip::Answer(std::int32_t, std::int32_t, std::int32_t) { pending("cPjsip.Answer"); }
void cPjsip::HangUp(std::int32_t, std::int32_t) { pending("cPjsip.HangUp"); }
