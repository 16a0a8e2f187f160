// The test side of the speech SDK stand-ins: reaches the same library
// instance the service loads, to reset it, script it, inject errors and
// read its call log.
#pragma once

#include <QFile>
#include <QString>
#include <QStringList>
#include <dlfcn.h>
#include <string>

namespace speechtest {

class SimLib {
public:
    explicit SimLib(const char* file) {
        std::string path = std::string(VOSTREL_BIN_DIR) + "/" + file;
        handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_) {
            control_ = reinterpret_cast<int (*)(const char*)>(::dlsym(handle_, "SimSpeech_Control"));
            calls_ = reinterpret_cast<const char* (*)()>(::dlsym(handle_, "SimSpeech_Calls"));
        }
    }
    bool ok() const { return control_ && calls_; }
    int Control(const QString& command) { return control_ ? control_(command.toUtf8().constData()) : -1; }
    void Reset() { Control("reset"); }
    void Inject(const char* call, int nth, int code) {
        Control(QString("inject %1 %2 %3").arg(call).arg(nth).arg(code));
    }
    void Script(const QStringList& lines) { Control("script " + lines.join('\n')); }
    QStringList Calls() const {
        return calls_ ? QString::fromUtf8(calls_()).split('\n', Qt::SkipEmptyParts) : QStringList();
    }
    QStringList CallsStarting(const QString& prefix) const {
        QStringList out;
        for (const QString& c : Calls())
            if (c.startsWith(prefix)) out << c;
        return out;
    }

private:
    void* handle_ = nullptr;
    int (*control_)(const char*) = nullptr;
    const char* (*calls_)() = nullptr;
};

// Links the stand-ins into a test's program folder, as the service finds
// them beside itself.
inline void LinkSpeechLibraries(const QString& folder) {
    for (const char* f : {"libmsc.so", "libtandrel.so", "libsorvik.so", "libsorvik20.so"})
        QFile::link(QString(VOSTREL_BIN_DIR) + "/" + f, folder + "/" + f);
}

}  // namespace speechtest
