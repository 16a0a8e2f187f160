// modPjSip: what the SIP soft-phone needs outside its class: the caller
// number of a ring, the per-instance SIP settings file
// config/pjsip_vr<N>.ini, the instance that receives the library's events
// and the window procedure that forwards them to it. (LogSip, record16k and
// SipRegisterError are declared with the other switches in mmain.h.)
#pragma once

#include <QString>
#include <cstdint>
#include <memory>

#include "platform/core/winmsg.h"

class Dictionary;
class cPjsip;

namespace modPjSip {

// The caller number in the remote-party text of an incoming call (an
// optional display name in double quotes, a blank, the address in angle
// brackets); the empty text when none can be read.
QString ParseSipCaller(const QString& text);

// The data folder + "config/", created with its parents when missing.
QString GetConfigFolder();
// GetConfigFolder() + "pjsip_vr" + instance number + ".ini".
QString SipConfigPath();
void LoadSipConfig();
void SaveSipConfig();
QString GetSipIp();
void SetSipIp(const QString& ip);
// The stored port; 5060 when absent or not a number.
std::int32_t GetSipPort();
void SetSipPort(std::int32_t port);
// The settings held now (created empty on first use).
Dictionary& SipSettings();
// Key=value lines; comments (#), empty lines, lines without "=" and repeated
// keys are skipped; the first occurrence of a key wins.
std::shared_ptr<Dictionary> ReadKeyValueFile(const QString& path);
bool WriteKeyValueFile(const QString& path, Dictionary& dict);

// The instance that receives the SIP events (set by cPjsip::Init). The
// module keeps it alive until the next instance replaces it. It is never
// destroyed at the process' end, so nothing calls into the library while
// the library's own statics are going.
extern std::shared_ptr<cPjsip>& CurrentPjsip;
// Window procedure of the main window while SIP is hooked: hands the
// message to the current instance.
plat::LRESULT PjsipWndProc(const plat::Msg& m);
// The procedure of one instance's hook: hands the message to that instance
// (`phone` when it is owned by a shared pointer, else `raw`, which unhooks
// before it goes), as PjsipWndProc does for the current one.
plat::WndProc PjsipWndProcFor(std::weak_ptr<cPjsip> phone, cPjsip* raw);

// Forgets the settings and the current instance (for tests).
void ResetForTests();

}  // namespace modPjSip
