/*
 * Turns a library name and an entry-point name into a callable address on demand. The name becomes
 * a path in the program folder, and that path is looked up in a process-wide table of handles, so
 * a library found there is not loaded again. A failure is thrown as a numbered error, which
 * ErrorNumber reads back from the caught exception.
 */
#include "service/speech/speech_dll.h"

#include <QFile>
#include <QFileInfo>
#include <dlfcn.h>
#include <map>
#include <utility>

#include "service/foundation/mfile.h"
#include "service/host/mmain.h"

namespace speechdll {
namespace {

// "msc.dll" loses its text from the last dot on and gives "libmsc.so"; a name without a dot is
// kept whole.
std::string fileOf(const char* dllName) {
    std::string name = dllName;
    std::size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    return "lib" + name + ".so";
}

// Loaded libraries by full path, kept for the life of the process.
std::map<std::string, void*>& loaded() {
    static std::map<std::string, void*> table;
    return table;
}

}  // namespace

void* Resolve(const char* dllName, const char* function) {
    QString path = MMain::AppPath() + QString::fromStdString(fileOf(dllName));
    std::string native = QFile::encodeName(path).toStdString();
    auto it = loaded().find(native);
    void* handle = nullptr;
    if (it != loaded().end()) {
        handle = it->second;
    } else {
        if (!QFileInfo(path).isFile()) throw RunError(53, "File not found: " + QString::fromLatin1(dllName));
        // RTLD_NOW makes an unresolved symbol fail here, as error 48, and not at some later call.
        handle = ::dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) throw RunError(48, "Error in loading DLL " + QString::fromLatin1(dllName));
        loaded().emplace(native, handle);
    }
    void* fn = ::dlsym(handle, function);
    if (!fn) throw RunError(453, "Can't find DLL entry point " + QString::fromLatin1(function) + " in " + QString::fromLatin1(dllName));
    return fn;
}

int ErrorNumber(const std::exception& e) {
    if (auto* d = dynamic_cast<const RunError*>(&e)) return d->Number();
    if (auto* f = dynamic_cast<const MFile::FileError*>(&e)) return f->number;
    return 5;
}

}  // namespace speechdll
