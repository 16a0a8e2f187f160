/*
 * Forwards voice-box calls to a shared library that is loaded and resolved at run time with dlopen
 * and dlsym. One process-wide record keeps the handle, the function pointers and the last error.
 * Each wrapper asks bound() for that record, which triggers the load on first use, then calls
 * through the matching pointer, or returns 0 when there is no library. Text arguments are turned
 * into ANSI bytes on the way. Binding is all or nothing, and a failed attempt is remembered, so
 * the disk is not searched again until the record is reset.
 */
#include "service/telephony/qnv_sdk.h"

#include <dlfcn.h>

#include <QFile>

#include "platform/core/codec.h"
#include "platform/core/process.h"
#include "platform/voicebox/qnviccub.h"
#include "service/host/trace.h"

namespace QnvSdk {
namespace {

// `tried` tells "not attempted" from "failed", since the handle is null in both cases. The handle
// is stored last, so a non-null handle guarantees that every pointer below is set and the wrappers
// need no check of their own.
struct Binding {
    bool tried = false;
    void* handle = nullptr;
    QString error;
    qnv::OpenDeviceFn openDevice = nullptr;
    qnv::CloseDeviceFn closeDevice = nullptr;
    qnv::DevInfoFn devInfo = nullptr;
    qnv::EventFn event = nullptr;
    qnv::GeneralFn general = nullptr;
    qnv::SetDevCtrlFn setDevCtrl = nullptr;
    qnv::GetDevCtrlFn getDevCtrl = nullptr;
    qnv::SetParamFn setParam = nullptr;
    qnv::GetParamFn getParam = nullptr;
    qnv::PlayFileFn playFile = nullptr;
    qnv::RecordFileFn recordFile = nullptr;
    qnv::RecordBufFn recordBuf = nullptr;
};

// The static inside the function is built at first use, so a call from another file's static
// initialiser finds it ready.
Binding& binding() {
    static Binding b;
    return b;
}

// A name that is not found is appended to `missing`, so one error can list them all, as in
// "QNV_Event, QNV_General". bindNow judges by that list and ignores the return value.
template <typename Fn>
bool bind(void* h, const char* name, Fn& out, QString& missing) {
    out = reinterpret_cast<Fn>(dlsym(h, name));
    if (!out) missing += (missing.isEmpty() ? "" : ", ") + QString::fromLatin1(name);
    return out != nullptr;
}

// The bound binding, or nullptr for "no box".
Binding* bound() {
    Binding& b = binding();
    if (!b.tried) Load();
    return b.handle ? &b : nullptr;
}

// Declared here because Load() uses it before its definition; both unnamed blocks are the same
// namespace.
bool bindNow();

}  // namespace

QString LibraryPath() { return plat::ProgramFolder() + "/" + kLibraryFile; }

bool Load() {
    Binding& b = binding();
    // Later calls leave here, so a failure is traced only by the attempt that hit it.
    if (b.tried) return b.handle != nullptr;
    bool ok = bindNow();
    if (!ok) modTrace::Trace({"QnvSdk.Load", binding().error});
    return ok;
}

namespace {

bool bindNow() {
    Binding& b = binding();
    // Starting from a blank record drops old pointers and errors. `tried` is set before the first
    // step that can fail, so each early return counts as an attempt.
    b = Binding{};
    b.tried = true;
    QString path = LibraryPath();
    if (!QFile::exists(path)) {
        b.error = "voice-box library not found: " + path;
        return false;
    }
    // RTLD_NOW makes unresolved functions fail here instead of in the middle of a call; RTLD_LOCAL
    // keeps the library's symbols out of other libraries' lookups.
    void* h = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = dlerror();
        b.error = "voice-box library not loaded: " + QString::fromLocal8Bit(e ? e : path.toLocal8Bit().constData());
        return false;
    }
    QString missing;
    bind(h, "QNV_OpenDevice", b.openDevice, missing);
    bind(h, "QNV_CloseDevice", b.closeDevice, missing);
    bind(h, "QNV_DevInfo", b.devInfo, missing);
    bind(h, "QNV_Event", b.event, missing);
    bind(h, "QNV_General", b.general, missing);
    bind(h, "QNV_SetDevCtrl", b.setDevCtrl, missing);
    bind(h, "QNV_GetDevCtrl", b.getDevCtrl, missing);
    bind(h, "QNV_SetParam", b.setParam, missing);
    bind(h, "QNV_GetParam", b.getParam, missing);
    bind(h, "QNV_PlayFile", b.playFile, missing);
    bind(h, "QNV_RecordFile", b.recordFile, missing);
    bind(h, "QNV_RecordBuf", b.recordBuf, missing);
    if (!missing.isEmpty()) {
        // The pointers are cleared before dlclose, as they would point into unloaded code. The
        // reset also wipes `tried` and the error, so both are set again.
        b = Binding{};
        b.tried = true;
        b.error = "voice-box library " + path + " lacks " + missing;
        dlclose(h);
        return false;
    }
    b.handle = h;
    return true;
}

}  // namespace

bool Available() { return bound() != nullptr; }

// Reads the record without loading anything; call Available() first to get a meaningful answer.
QString LoadError() { return binding().error; }

void* Handle() { return binding().handle; }

void ResetForTests() { binding() = Binding{}; }

std::int32_t QNV_OpenDevice(std::int32_t deviceType, std::int32_t value, const QString& text) {
    Binding* b = bound();
    // The converted text is a temporary that lives until the call returns; the pointer is not
    // valid after that.
    return b ? b->openDevice(deviceType, value, plat::ToAnsi(text).constData()) : 0;
}

std::int32_t QNV_CloseDevice(std::int32_t deviceType, std::int32_t value) {
    Binding* b = bound();
    return b ? b->closeDevice(deviceType, value) : 0;
}

std::int32_t QNV_DevInfo(std::int32_t channel, std::int32_t info) {
    Binding* b = bound();
    return b ? b->devInfo(channel, info) : 0;
}

std::int32_t QNV_Event(std::int32_t channel, std::int32_t type, plat::HWND window, const QString& a, const QString& b_,
                       std::int32_t size) {
    Binding* b = bound();
    return b ? b->event(channel, type, static_cast<std::intptr_t>(window), plat::ToAnsi(a).constData(),
                        plat::ToAnsi(b_).constData(), size)
             : 0;
}

std::int32_t QNV_General(std::int32_t channel, std::int32_t op, std::int32_t value, const QString& text) {
    Binding* b = bound();
    return b ? b->general(channel, op, value, plat::ToAnsi(text).constData()) : 0;
}

std::int32_t QNV_SetDevCtrl(std::int32_t channel, std::int32_t ctrl, std::int32_t value) {
    Binding* b = bound();
    return b ? b->setDevCtrl(channel, ctrl, value) : 0;
}

std::int32_t QNV_GetDevCtrl(std::int32_t channel, std::int32_t ctrl) {
    Binding* b = bound();
    return b ? b->getDevCtrl(channel, ctrl) : 0;
}

std::int32_t QNV_SetParam(std::int32_t channel, std::int32_t param, std::int32_t value) {
    Binding* b = bound();
    return b ? b->setParam(channel, param, value) : 0;
}

std::int32_t QNV_GetParam(std::int32_t channel, std::int32_t param) {
    Binding* b = bound();
    return b ? b->getParam(channel, param) : 0;
}

std::int32_t QNV_PlayFile(std::int32_t channel, std::int32_t op, std::int32_t handle, std::int32_t value,
                          const QString& text) {
    Binding* b = bound();
    return b ? b->playFile(channel, op, handle, value, plat::ToAnsi(text).constData()) : 0;
}

std::int32_t QNV_RecordFile(std::int32_t channel, std::int32_t op, std::int32_t a, std::int32_t b_, const QString& text) {
    Binding* b = bound();
    if (!b) return 0;
    // The library may write into the text (operation 8): give it a copy it owns.
    QByteArray bytes = plat::ToAnsi(text);
    // What the library writes is dropped together with `bytes`; the overload below hands it back.
    return b->recordFile(channel, op, a, b_, bytes.data());
}

std::int32_t QNV_RecordFile(std::int32_t channel, std::int32_t op, std::int32_t a, std::int32_t b_, QByteArray& buffer) {
    Binding* b = bound();
    // With `b_` 260 the buffer gets 261 zero bytes, the library is told 260, and the result is cut
    // back to 260. A zero or negative `b_` still yields one valid byte to point at.
    int size = b_ > 0 ? b_ : 0;
    buffer = QByteArray(size + 1, '\0');  // one spare NUL past the room the library is told of
    if (!b) return 0;
    std::int32_t r = b->recordFile(channel, op, a, b_, buffer.data());
    buffer.truncate(size);
    return r;
}

std::int32_t QNV_RecordBuf(std::int32_t channel, std::int32_t op, std::int32_t a, std::int32_t b_, void* buffer) {
    Binding* b = bound();
    return b ? b->recordBuf(channel, op, a, b_, buffer) : 0;
}

QString FinalName(const QByteArray& buffer, std::int32_t length) {
    if (length <= 0) return {};
    // left() copes with a length beyond the buffer, and the cut at the first NUL drops padding:
    // length 8 over "a.wav" and three NULs gives "a.wav".
    QByteArray name = buffer.left(length);
    int nul = name.indexOf('\0');
    if (nul >= 0) name.truncate(nul);
    return plat::FromAnsi(name);
}

}  // namespace QnvSdk
