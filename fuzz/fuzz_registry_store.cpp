// Fuzz target of the registry store's file reader: any file must load
// without a crash, a hang or a sanitizer report, into a tree that the
// registry calls can walk to its end - every sub-key and value listed can be
// opened or read by the name it is listed under - and that reads back the
// same after the store has written it out again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include "platform/registry/registry.h"

using namespace plat::reg;

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_registry_store: %s\n", what);
        std::abort();
    }
}

const HKEY kRoots[] = {HKEY_CLASSES_ROOT,     HKEY_CURRENT_USER,   HKEY_LOCAL_MACHINE, HKEY_USERS,
                       HKEY_PERFORMANCE_DATA, HKEY_CURRENT_CONFIG, HKEY_DYN_DATA};

// The whole store as the calls see it, one line per key and per value, or
// an empty list after a failed check. A walk visits each key once, so it
// never needs more steps than the file has bytes.
QStringList Dump(std::size_t fileSize) {
    struct Item {
        HKEY key;
        QString path;
    };
    QStringList out;
    std::size_t visited = 0;
    for (HKEY root : kRoots) {
        std::vector<Item> stack{{root, QString::number(root, 16)}};
        while (!stack.empty()) {
            Item it = stack.back();
            stack.pop_back();
            Check(++visited <= fileSize + 8, "the walk of the tree does not end");
            std::uint32_t subs = 0, maxSub = 0, values = 0, maxName = 0, maxLen = 0;
            Check(RegQueryInfoKey(it.key, &subs, &maxSub, &values, &maxName, &maxLen) == ERROR_SUCCESS,
                  "an opened key gives no counts");
            out << "[" + it.path + "]";
            for (std::uint32_t i = 0; i < values; ++i) {
                QString name;
                std::uint32_t nameSize = maxName + 1;
                Check(RegEnumValue(it.key, i, &name, &nameSize) == ERROR_SUCCESS, "a counted value is not listed");
                std::uint32_t type = 0, size = 0;
                Check(RegQueryValueEx(it.key, name, &type, nullptr, &size) == ERROR_SUCCESS,
                      "a listed value cannot be read by its name");
                Check(size <= maxLen, "a value longer than the longest counted");
                QByteArray data(static_cast<qsizetype>(size), '\0');
                Check(RegQueryValueEx(it.key, name, &type, reinterpret_cast<std::uint8_t*>(data.data()), &size) ==
                          ERROR_SUCCESS,
                      "a listed value cannot be read");
                out << name.toUtf8().toHex() + "=" + QString::number(type) + ":" + data.toHex();
            }
            for (std::uint32_t i = 0; i < subs; ++i) {
                QString name;
                std::uint32_t nameSize = maxSub + 1;
                Check(RegEnumKeyEx(it.key, i, &name, &nameSize) == ERROR_SUCCESS, "a counted sub-key is not listed");
                HKEY sub = 0;
                Check(RegOpenKeyEx(it.key, name, KEY_READ, &sub) == ERROR_SUCCESS,
                      "a listed sub-key cannot be opened by its name");
                stack.push_back({sub, it.path + "/" + name.toUtf8().toHex()});
            }
            if (it.key != root) RegCloseKey(it.key);
        }
    }
    return out;
}

// The store's file, on a memory file system where there is one: the store
// syncs every write to its disk.
QString FuzzStoreFile() {
    static const QString file = [] {
        const QString base = QDir("/dev/shm").exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
        static QString dir = base + "/fuzz_registry_store." + QString::number(::getpid());
        QDir().mkpath(dir);
        std::atexit([] { QDir(dir).removeRecursively(); });
        return dir + "/registry.txt";
    }();
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString file = FuzzStoreFile();
    {
        QFile f(file);
        Check(f.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write the store file");
        f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    }
    SetStoreFileForTests(file);
    const QStringList first = Dump(size);

    // A change makes the store write the whole tree out; read from that
    // file, it is the same tree.
    const QString probe = QStringLiteral("fuzz probe \x01");
    HKEY k = 0;
    std::uint32_t disposition = 0;
    if (RegCreateKeyEx(HKEY_DYN_DATA, probe, KEY_ALL_ACCESS, &k, &disposition) == ERROR_SUCCESS) {
        RegCloseKey(k);
        if (disposition == REG_CREATED_NEW_KEY) {
            Check(RegDeleteKey(HKEY_DYN_DATA, probe) == ERROR_SUCCESS, "the probe key cannot be deleted");
            SetStoreFileForTests(file);
            const qint64 written = QFile(file).size();
            Check(Dump(static_cast<std::size_t>(written)) == first, "the tree reads back otherwise after a save");
        }
    }
    // The tree read is dropped with the input, not with the next one: an
    // input that leaves more blocks than it frees looks like a leak, and the
    // fuzzer runs it again to check.
    SetStoreFileForTests(file);
    return 0;
}
