// The SDK's exported calls: each hands over to the simulated box.
#include "platform/voicebox/qnviccub.h"

#include "platform/voicebox/driver.h"
#include "platform/voicebox/sim.h"

// C linkage keeps the plain symbol names, so a caller can bind the calls by name with the function
// types of the header. Default visibility exports them even where the library is built with hidden
// symbols.
#define QNV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// The box behind the SDK calls; its control port opens at the first call
// when the environment names a port.
vbsim::Box& box() {
    // One box serves the whole process, so handles, events and the call log are shared by whoever
    // calls the SDK.
    vbsim::Box& b = vbsim::Box::Get();
    // This runs on every forwarded call, but AutoPort remembers its first try and returns at once
    // afterwards.
    b.AutoPort();
    return b;
}
}  // namespace

QNV_EXPORT std::int32_t QNV_OpenDevice(std::int32_t type, std::int32_t value, const char* text) {
    return box().OpenDevice(type, value, text);
}
QNV_EXPORT std::int32_t QNV_CloseDevice(std::int32_t type, std::int32_t value) {
    return box().CloseDevice(type, value);
}
QNV_EXPORT std::int32_t QNV_DevInfo(std::int32_t channel, std::int32_t info) { return box().DevInfo(channel, info); }
QNV_EXPORT std::int32_t QNV_Event(std::int32_t channel, std::int32_t type, std::intptr_t handle, const char* a,
                                  const char* b, std::int32_t size) {
    return box().Event(channel, type, handle, a, b, size);
}
QNV_EXPORT std::int32_t QNV_General(std::int32_t channel, std::int32_t op, std::int32_t value, const char* text) {
    return box().General(channel, op, value, text);
}
QNV_EXPORT std::int32_t QNV_SetDevCtrl(std::int32_t channel, std::int32_t ctrl, std::int32_t value) {
    return box().SetDevCtrl(channel, ctrl, value);
}
QNV_EXPORT std::int32_t QNV_GetDevCtrl(std::int32_t channel, std::int32_t ctrl) {
    return box().GetDevCtrl(channel, ctrl);
}
QNV_EXPORT std::int32_t QNV_SetParam(std::int32_t channel, std::int32_t param, std::int32_t value) {
    return box().SetParam(channel, param, value);
}
QNV_EXPORT std::int32_t QNV_GetParam(std::int32_t channel, std::int32_t param) {
    return box().GetParam(channel, param);
}
QNV_EXPORT std::int32_t QNV_PlayFile(std::int32_t channel, std::int32_t op, std::int32_t handle, std::int32_t value,
                                     const char* text) {
    return box().PlayFile(channel, op, handle, value, text);
}
QNV_EXPORT std::int32_t QNV_RecordFile(std::int32_t channel, std::int32_t op, std::int32_t a, std::int32_t b,
                                       char* text) {
    return box().RecordFile(channel, op, a, b, text);
}
QNV_EXPORT std::int32_t QNV_RecordBuf(std::int32_t channel, std::int32_t op, std::int32_t a, std::int32_t b,
                                      void* buffer) {
    return box().RecordBuf(channel, op, a, b, buffer);
}

// Returns the very box the SDK calls act on, so what a test does to the line shows up in the
// program's events. It goes around box(), so fetching the driver does not read the environment or
// open the control port. The caller must not delete the pointer.
QNV_EXPORT vbox::Driver* VoiceBoxSimDriver() { return &vbsim::Box::Get(); }
