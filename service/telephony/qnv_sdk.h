// The service's binding of the voice-box SDK (libqnviccub.so with its
// companion libbridge.so). The library is loaded by absolute path from the
// program folder at the first call and its twelve calls are bound by name.
//
// A missing library (or one without all twelve calls) means "no box": every
// call then returns 0, which each caller's result check already reads as a
// failure (QNV_OpenDevice above 0 is success, a playback or recording handle
// above 0 is valid). Available() tells the callers which case they are in
// and LoadError() says why; the failed binding is traced once.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

#include "platform/core/winmsg.h"

namespace QnvSdk {

// File names in the program folder.
inline constexpr const char* kLibraryFile = "libqnviccub.so";
inline constexpr const char* kCompanionFile = "libbridge.so";

// Binds the library when that was not tried yet; true when it is bound.
bool Load();
// The result of the binding (binds first when not tried yet).
bool Available();
// Why the binding failed; empty when bound or not tried.
QString LoadError();
// The program folder's SDK path: what Load opens.
QString LibraryPath();
// The dlopen handle of the bound library, nullptr when not bound.
void* Handle();
// Forgets the binding, so that the next call binds again (tests). The library
// itself stays loaded: its timers may still be on the loop.
void ResetForTests();

std::int32_t QNV_OpenDevice(std::int32_t deviceType, std::int32_t value, const QString& text);
std::int32_t QNV_CloseDevice(std::int32_t deviceType, std::int32_t value);
std::int32_t QNV_DevInfo(std::int32_t channel, std::int32_t info);
std::int32_t QNV_Event(std::int32_t channel, std::int32_t type, plat::HWND window, const QString& a, const QString& b,
                       std::int32_t size);
std::int32_t QNV_General(std::int32_t channel, std::int32_t op, std::int32_t value, const QString& text);
std::int32_t QNV_SetDevCtrl(std::int32_t channel, std::int32_t ctrl, std::int32_t value);
std::int32_t QNV_GetDevCtrl(std::int32_t channel, std::int32_t ctrl);
std::int32_t QNV_SetParam(std::int32_t channel, std::int32_t param, std::int32_t value);
std::int32_t QNV_GetParam(std::int32_t channel, std::int32_t param);
std::int32_t QNV_PlayFile(std::int32_t channel, std::int32_t op, std::int32_t handle, std::int32_t value,
                          const QString& text);
std::int32_t QNV_RecordFile(std::int32_t channel, std::int32_t op, std::int32_t a, std::int32_t b, const QString& text);
// The buffer form (operation 8): `buffer` is resized to `b` bytes, handed to
// the library and comes back as it wrote it. The result is the length of
// the final file name at the start of the buffer; FinalName() decodes it.
std::int32_t QNV_RecordFile(std::int32_t channel, std::int32_t op, std::int32_t a, std::int32_t b, QByteArray& buffer);
std::int32_t QNV_RecordBuf(std::int32_t channel, std::int32_t op, std::int32_t a, std::int32_t b, void* buffer);

// The first `length` bytes of a name buffer as text (ANSI decoded).
QString FinalName(const QByteArray& buffer, std::int32_t length);

}  // namespace QnvSdk
