// Inner entry points of the wrapper for the tests that run it on a manual
// media clock without a SIP stack: the callbacks with the information they
// would read, and the slots the wrapper holds.
#pragma once

#include "sip_library/ua/ua.h"

namespace pjsip_vr::detail {

void OnCallMediaStateInfo(int callId, const ua::CallInfo& ci);
void OnCallStateInfo(int callId, const ua::CallInfo& ci, const ua::CallEvent& e);
void OnIncomingCallInfo(int accId, int callId, const ua::CallInfo& ci);
int RingbackSlot();
int RingSlot();
int CallSlot();
int PlayerSlot();
int AllRecorderSlot();
int RecorderSlot();
// Back to the state after load (no players, recorders, flags or call),
// with the two tone generators in the bridge when asked for.
void ResetForTests(bool withTones = false);

}  // namespace pjsip_vr::detail
