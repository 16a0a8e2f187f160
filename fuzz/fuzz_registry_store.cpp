// Fuzz target of the registry store's file reader: any file must load
// without a crash, a hang or a sanitizer report, into a tree that the
// registry calls can walk to its end - every sub-key and value listed can be
// opened or read by the name it is listed under - and that reads back the
// same after the store has written it out again.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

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

// Appends a number, or a length and that many bytes, to a dump.
void Put(QByteArray& out, std::uint32_t n) { out.append(reinterpret_cast<const char*>(&n), sizeof n); }
void Put(QByteArray& out, const void* data, qsizetype size) {
    Put(out, static_cast<std::uint32_t>(size));
    out.append(static_cast<const char*>(data), size);
}
// A name as its UTF-16 code units, every one of which the file keeps.
void Put(QByteArray& out, const QString& name) { Put(out, name.constData(), name.size() * 2); }

// The key the target adds to have the store write its file, the last
// sub-key of the last root.
const QString kProbe = QStringLiteral("fuzz probe \x01");

// The whole store as the calls see it: every key in the order of the walk
// with its counts, each value's name, type and bytes, and the names its
// sub-keys are listed under. With the counts, that order gives back the
// tree, so two dumps are equal exactly when the calls see the same tree.
// A walk visits each key once, so it never needs more steps than the file
// has bytes. With `probe`, the last root's last sub-key must be the empty
// probe key, which the dump leaves out.
QByteArray Dump(std::size_t fileSize, bool probe = false) {
    QByteArray out, data;
    std::size_t visited = 0;
    for (HKEY root : kRoots) {
        Put(out, root);
        std::vector<HKEY> stack{root};
        while (!stack.empty()) {
            const HKEY key = stack.back();
            stack.pop_back();
            Check(++visited <= fileSize + 8, "the walk of the tree does not end");
            std::uint32_t subs = 0, maxSub = 0, values = 0, maxName = 0, maxLen = 0;
            Check(RegQueryInfoKey(key, &subs, &maxSub, &values, &maxName, &maxLen) == ERROR_SUCCESS,
                  "an opened key gives no counts");
            const bool probeHere = probe && key == HKEY_DYN_DATA;
            Check(!probeHere || subs > 0, "the probe key is not listed");
            Put(out, subs - (probeHere ? 1 : 0));
            Put(out, values);
            QString name;
            // Every value fits a buffer of the longest counted; one that
            // does not is longer than that.
            if (data.size() < static_cast<qsizetype>(maxLen)) data.resize(static_cast<qsizetype>(maxLen));
            for (std::uint32_t i = 0; i < values; ++i) {
                std::uint32_t nameSize = maxName + 1;
                Check(RegEnumValue(key, i, &name, &nameSize) == ERROR_SUCCESS, "a counted value is not listed");
                std::uint32_t type = 0, size = maxLen;
                const long read = RegQueryValueEx(key, name, &type, reinterpret_cast<std::uint8_t*>(data.data()), &size);
                Check(read != ERROR_MORE_DATA, "a value longer than the longest counted");
                Check(read == ERROR_SUCCESS, "a listed value cannot be read by its name");
                Put(out, name);
                Put(out, type);
                Put(out, data.constData(), size);
            }
            for (std::uint32_t i = 0; i < subs; ++i) {
                std::uint32_t nameSize = maxSub + 1;
                Check(RegEnumKeyEx(key, i, &name, &nameSize) == ERROR_SUCCESS, "a counted sub-key is not listed");
                HKEY sub = 0;
                Check(RegOpenKeyEx(key, name, KEY_READ, &sub) == ERROR_SUCCESS,
                      "a listed sub-key cannot be opened by its name");
                if (probeHere && i + 1 == subs) {
                    Check(name == kProbe, "the probe key is not the last one listed");
                    std::uint32_t probeSubs = 1, probeValues = 1;
                    Check(RegQueryInfoKey(sub, &probeSubs, nullptr, &probeValues, nullptr, nullptr) == ERROR_SUCCESS &&
                              probeSubs == 0 && probeValues == 0,
                          "the probe key reads back otherwise");
                    RegCloseKey(sub);
                    continue;
                }
                Put(out, name);
                stack.push_back(sub);
            }
            if (key != root) RegCloseKey(key);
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
    const QByteArray native = QFile::encodeName(file);
    {
        // Straight to the file, with no buffer of the file class in between.
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        Check(fd >= 0, "cannot write the store file");
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = ::write(fd, data + done, size - done);
            Check(n > 0 || (n < 0 && errno == EINTR), "cannot write the store file");
            if (n > 0) done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    SetStoreFileForTests(file);
    const QByteArray first = Dump(size);

    // A change makes the store write the whole tree out; read from that
    // file, it is the same tree with the key the change added.
    HKEY k = 0;
    std::uint32_t disposition = 0;
    if (RegCreateKeyEx(HKEY_DYN_DATA, kProbe, KEY_ALL_ACCESS, &k, &disposition) == ERROR_SUCCESS) {
        RegCloseKey(k);
        if (disposition == REG_CREATED_NEW_KEY) {
            SetStoreFileForTests(file);
            struct stat written;
            Check(::stat(native.constData(), &written) == 0, "the saved store file is gone");
            Check(Dump(static_cast<std::size_t>(written.st_size), true) == first,
                  "the tree reads back otherwise after a save");
        }
    }
    // The tree read is dropped with the input, not with the next one: an
    // input that leaves more blocks than it frees looks like a leak, and the
    // fuzzer runs it again to check.
    SetStoreFileForTests(file);
    return 0;
}
