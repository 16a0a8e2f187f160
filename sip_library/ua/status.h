// Status numbers of the user-agent core and their texts. 0 is success; the
// core's own failures start at 70000, operating-system errors at 120000
// (120000 + errno) and SIP final responses used as failures at 171000
// (171000 + status code), so no status is ever 3 or 4.
#pragma once

#include <string>

namespace ua {

using Status = int;

constexpr Status kSuccess = 0;
constexpr Status kErrnoStart = 70000;
constexpr Status kEUnknown = 70001;
constexpr Status kEPending = 70002;
constexpr Status kETooManyConn = 70003;
constexpr Status kEInval = 70004;
constexpr Status kENameTooLong = 70005;
constexpr Status kENotFound = 70006;
constexpr Status kENoMem = 70007;
constexpr Status kEBug = 70008;
constexpr Status kETimedOut = 70009;
constexpr Status kETooMany = 70010;
constexpr Status kEBusy = 70011;
constexpr Status kENotSup = 70012;
constexpr Status kEInvalidOp = 70013;
constexpr Status kECancelled = 70014;
constexpr Status kEExists = 70015;
constexpr Status kEEof = 70016;
constexpr Status kETooBig = 70017;
constexpr Status kEResolve = 70018;
constexpr Status kETooSmall = 70019;
constexpr Status kEIgnored = 70020;
constexpr Status kEInvalidUri = 70039;  // the address is not a SIP URI
constexpr Status kENoSession = 70050;   // the call has no session (already ended)
constexpr Status kENoSoundDev = 70060;  // no usable sound device
constexpr Status kEFrameSize = 70061;   // a media port's frame is not 20 ms
constexpr Status kSysStart = 120000;
constexpr Status kSipStart = 171000;

constexpr Status FromErrno(int err) { return err == 0 ? kSuccess : kSysStart + err; }
constexpr Status FromSipCode(int code) { return kSipStart + code; }

// The text for a status, as shown after an error title.
std::string StatusText(Status status);
// The standard reason phrase of a SIP status code ("OK", "Busy Here", ...).
const char* SipReason(int code);

}  // namespace ua
