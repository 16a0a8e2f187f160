// Inner entry points of the wrapper for the tests that run it on a manual
// media clock without a SIP stack: the callbacks with the information they
// would read, and the slots the wrapper holds.
#pragma once

#include <functional>
#include <string>

#include "sip_library/ua/ports.h"
#include "sip_library/ua/ua.h"

namespace pjsip_vr::detail {

// What PjsipInit asks of each of its tone generators.
struct ToneParams {
    unsigned rate = 16000;
    unsigned channels = 1;
    unsigned samplesPerFrame = 320;
    unsigned bitsPerSample = 16;
    ua::Tone tone;
};
// Test hook: sees, and may change, the parameters of each generator ("ringback",
// "ring") before it is made, so that a test can have the generator, its tone
// or its bridge port refused by the code that refuses them. Empty: none.
void SetToneHookForTests(std::function<void(const std::string& name, ToneParams& params)> hook);

void OnCallMediaStateInfo(int callId, const ua::CallInfo& ci);
void OnCallStateInfo(int callId, const ua::CallInfo& ci, const ua::CallEvent& e);
void OnIncomingCallInfo(int accId, int callId, const ua::CallInfo& ci);
void OnDtmfDigitInfo(int callId, int digit, const ua::CallInfo& ci);
int RingbackSlot();
int RingSlot();
int CallSlot();
int PlayerSlot();
int AllRecorderSlot();
int RecorderSlot();
// The call that DTMF goes to; -1 when none.
int CurrentCall();
// Back to the state after load (no players, recorders, flags or call),
// with the two tone generators in the bridge when asked for.
void ResetForTests(bool withTones = false);

}  // namespace pjsip_vr::detail
