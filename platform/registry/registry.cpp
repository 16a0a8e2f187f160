#include "platform/registry/registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringTokenizer>
#include <QVarLengthArray>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace plat::reg {

namespace {

struct Value {
    QString name;
    std::uint32_t type = REG_NONE;
    QByteArray data;
};

struct Key {
    QString name;
    std::vector<Value> values;
    std::vector<std::unique_ptr<Key>> subKeys;

    Key* Sub(QStringView n) {
        for (auto& k : subKeys)
            if (k->name.compare(n, Qt::CaseInsensitive) == 0) return k.get();
        return nullptr;
    }
    // The subkey of the name, added at the end when there is none (`added`).
    Key* SubOrNew(QStringView n, bool& added) {
        added = false;
        if (Key* k = Sub(n)) return k;
        subKeys.push_back(std::make_unique<Key>());
        subKeys.back()->name = n.toString();
        added = true;
        return subKeys.back().get();
    }
    Value* Val(const QString& n) {
        for (Value& v : values)
            if (v.name.compare(n, Qt::CaseInsensitive) == 0) return &v;
        return nullptr;
    }
};

const std::pair<HKEY, const char*> kRoots[] = {
    {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"}, {HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},
    {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"}, {HKEY_USERS, "HKEY_USERS"},
    {HKEY_PERFORMANCE_DATA, "HKEY_PERFORMANCE_DATA"}, {HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG"},
    {HKEY_DYN_DATA, "HKEY_DYN_DATA"},
};

// What the store knows of its file's state: whether it exists, its size and
// its modification time; any difference means another writer changed it.
struct FileState {
    bool exists = false;
    qint64 size = -1;
    struct timespec modified = {};

    static FileState Of(const QByteArray& nativePath) {
        FileState st;
        struct stat sb;
        if (::stat(nativePath.constData(), &sb) != 0) return st;
        st.exists = true;
        st.size = static_cast<qint64>(sb.st_size);
        st.modified = sb.st_mtim;
        return st;
    }
    bool operator==(const FileState& o) const {
        if (exists != o.exists) return false;
        return !exists || (size == o.size && modified.tv_sec == o.modified.tv_sec &&
                           modified.tv_nsec == o.modified.tv_nsec);
    }
};

struct Handle {
    HKEY root;
    QStringList path;
};

struct Store {
    std::mutex mutex;
    QString fileOverride;
    bool loaded = false;
    QString loadedFile;
    QByteArray loadedPath;  // loadedFile as the file system names it
    FileState loadedState;
    std::map<HKEY, Key> roots;
    std::map<HKEY, Handle> handles;
    HKEY nextHandle = 0x100;
};

Store& store() {
    static Store s;
    return s;
}

bool isRoot(HKEY k) {
    for (auto& r : kRoots)
        if (r.first == k) return true;
    return false;
}

// The parts of a key path, as views of it: in a list, or one by one.
QList<QStringView> splitPath(QStringView subKey) {
    return subKey.split(u'\\', Qt::SkipEmptyParts);
}
auto pathParts(QStringView subKey) { return subKey.tokenize(u'\\', Qt::SkipEmptyParts); }

// The deepest a key lies below its root, as in the Windows registry.
constexpr qsizetype kMaxDepth = 512;

// ---- the text form ----------------------------------------------------------------

// Appends a name in the file's form: "%", the characters the format uses,
// control characters and surrogates that pair with none as "%" and four hex
// digits (a name is UTF-16, as on Windows, and UTF-8 has no form for a lone
// surrogate).
void appendName(QString& out, const QString& n) {
    static constexpr char16_t kHex[] = u"0123456789abcdef";
    const char16_t* p = reinterpret_cast<const char16_t*>(n.constData());
    const qsizetype size = n.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t u = p[i];
        bool escape = u == '%' || u == '"' || u == ']' || u == '[' || u == '\\' || u == '=' || u < 0x20;
        if (QChar::isSurrogate(u)) {
            if (QChar::isHighSurrogate(u) && i + 1 < size && QChar::isLowSurrogate(p[i + 1])) {
                out += QStringView(p + i, 2);
                ++i;
                continue;
            }
            escape = true;
        }
        if (escape) {
            const char16_t escaped[] = {u'%', kHex[(u >> 12) & 15], kHex[(u >> 8) & 15], kHex[(u >> 4) & 15], kHex[u & 15]};
            out += QStringView(escaped, 5);
        } else {
            out += QChar(u);
        }
    }
}

// A name as the file holds it, "%" and four hex digits read as the
// character they stand for.
QString decodeName(QStringView n) {
    if (n.isEmpty()) return QString();
    if (!n.contains(u'%')) return n.toString();
    QString out;
    out.reserve(n.size());
    const char16_t* p = n.utf16();
    for (qsizetype i = 0; i < n.size(); ++i) {
        if (p[i] == '%' && i + 4 < n.size()) {
            // Four hex digits, what every writer puts there, are read here;
            // anything else is left to the number reader's rules.
            char digits[4];
            bool ascii = true;
            for (int k = 0; k < 4; ++k) {
                ascii = ascii && p[i + 1 + k] < 0x80;
                digits[k] = static_cast<char>(p[i + 1 + k]);
            }
            std::uint16_t code = 0;
            if (ascii && std::from_chars(digits, digits + 4, code, 16).ptr == digits + 4) {
                out += QChar(static_cast<char16_t>(code));
                i += 4;
                continue;
            }
            bool ok = false;
            ushort u = n.mid(i + 1, 4).toUShort(&ok, 16);
            if (ok) {
                out += QChar(u);
                i += 4;
                continue;
            }
        }
        out += QChar(p[i]);
    }
    return out;
}

// Appends a line put together in `line` as UTF-8; ASCII, the usual
// case, is copied as it is.
void appendUtf8(QByteArray& out, const QString& line) {
    const char16_t* p = reinterpret_cast<const char16_t*>(line.constData());
    const qsizetype n = line.size();
    qsizetype i = 0;
    while (i < n && p[i] < 0x80) ++i;
    if (i < n) {
        out += line.toUtf8();
        return;
    }
    const qsizetype at = out.size();
    out.resize(at + n);
    char* dst = out.data() + at;
    for (i = 0; i < n; ++i) dst[i] = static_cast<char>(p[i]);
}

// Appends bytes as lower-case hex digits, two to a byte.
void appendHex(QByteArray& out, const QByteArray& data) {
    static constexpr char kHex[] = "0123456789abcdef";
    const qsizetype at = out.size();
    out.resize(at + 2 * data.size());
    char* dst = out.data() + at;
    for (const char c : data) {
        *dst++ = kHex[(static_cast<unsigned char>(c) >> 4) & 15];
        *dst++ = kHex[static_cast<unsigned char>(c) & 15];
    }
}

// Writes the lines of a key and of its sub-keys. `path` is the key's path in
// the file's form, as it was again on return; `line` is a buffer the lines
// are put together in.
void writeKey(QByteArray& out, QString& path, QString& line, const Key& k) {
    line.resize(0);
    line += u'[';
    line += path;
    line += u"]\n";
    appendUtf8(out, line);
    for (const Value& v : k.values) {
        line.resize(0);
        if (v.name.isEmpty()) {
            line += u'@';
        } else {
            line += u'"';
            appendName(line, v.name);
            line += u'"';
        }
        char type[16];
        const auto end = std::to_chars(type, type + sizeof type, v.type).ptr;
        line += u'=';
        line += QLatin1String(type, end - type);
        line += u':';
        appendUtf8(out, line);
        appendHex(out, v.data);
        out += '\n';
    }
    for (const auto& sub : k.subKeys) {
        const qsizetype length = path.size();
        path += u'\\';
        appendName(path, sub->name);
        writeKey(out, path, line, *sub);
        path.truncate(length);
    }
}

void rememberFile(Store& s, const QString& file) {
    s.loadedFile = file;
    s.loadedPath = QFile::encodeName(file);
    s.loadedState = FileState::Of(s.loadedPath);
}

// The key a "[root\part\...]" line names, made where it is missing; null
// for a section that is not read: an unknown root, a key name holding "\"
// (the calls could not open it by that name) or a key deeper than the
// registry's limit. Empty parts are skipped, as the calls skip them in a
// key path.
Key* readSection(Store& s, QStringView section) {
    const QList<QStringView> parts = splitPath(section);
    if (parts.isEmpty() || parts.size() - 1 > kMaxDepth) return nullptr;
    Key* current = nullptr;
    for (auto& r : kRoots)
        if (parts[0] == QLatin1String(r.second)) current = &s.roots[r.first];
    if (!current) return nullptr;
    // Only an escaped name can hold "\"; the section is checked whole before
    // any key of it is made. The escaped names are decoded once, in order.
    QVarLengthArray<QString, 8> decoded;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        if (!parts[i].contains(u'%')) continue;
        decoded.append(decodeName(parts[i]));
        if (decoded.back().contains(u'\\')) return nullptr;
    }
    bool added = false;
    qsizetype next = 0;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        if (parts[i].contains(u'%')) current = current->SubOrNew(decoded[next++], added);
        else current = current->SubOrNew(parts[i], added);
    }
    return current;
}

// The bytes of a file, as far as they can be read; none when it cannot be
// opened or is a folder.
QByteArray readFile(const QByteArray& nativePath) {
    QByteArray text;
    const int fd = ::open(nativePath.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) text.append(buffer, n);
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    ::close(fd);
    return text;
}

void load(Store& s) {
    // The roots stay, emptied (a store dropped for a test has none).
    for (auto& r : kRoots) {
        Key& root = s.roots[r.first];
        if (root.name.isEmpty()) root.name = QString::fromLatin1(r.second);
        root.values.clear();
        root.subKeys.clear();
    }
    QString file = s.fileOverride.isEmpty() ? StoreFile() : s.fileOverride;
    // Each line is read through views of it; only the names and the bytes
    // kept are copied.
    const QByteArray text = readFile(QFile::encodeName(file));
    Key* current = nullptr;
    for (qsizetype start = 0; start <= text.size();) {
        qsizetype end = text.indexOf('\n', start);
        if (end < 0) end = text.size();
        QByteArrayView raw(text.constData() + start, end - start);
        start = end + 1;
        if (raw.endsWith('\r')) raw.chop(1);  // a file saved with CR LF reads alike
        const QString decoded = QString::fromUtf8(raw);
        const QStringView line(decoded);
        if (line.isEmpty() || line.startsWith(u';')) continue;
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            current = readSection(s, line.mid(1, line.size() - 2));
            continue;
        }
        if (!current) continue;
        qsizetype eq = line.startsWith(u'@') ? 1 : line.indexOf(QLatin1String("\"="));
        if (eq < 0) continue;
        Value v;
        if (!line.startsWith(u'@')) {
            v.name = decodeName(line.mid(1, eq - 1));
            ++eq;
        }
        const QStringView rest = line.mid(eq + 1);
        const qsizetype colon = rest.indexOf(u':');
        if (colon < 0) continue;
        v.type = rest.left(colon).toUInt();
        v.data = QByteArray::fromHex(rest.mid(colon + 1).toLatin1());
        if (Value* old = current->Val(v.name)) *old = std::move(v);
        else current->values.push_back(std::move(v));
    }
    s.loaded = true;
    rememberFile(s, file);
}

// Makes sure the store in memory is the file's latest state.
void refresh(Store& s) {
    QString file = s.fileOverride.isEmpty() ? StoreFile() : s.fileOverride;
    if (s.loaded && file == s.loadedFile && FileState::Of(s.loadedPath) == s.loadedState) return;
    load(s);
}

bool save(Store& s) {
    QByteArray out = "; registry store: one [key] line per key, then name=type:hex-data per value\n";
    QString path, line;
    for (auto& r : kRoots) {
        const Key& k = s.roots[r.first];
        if (k.values.empty() && k.subKeys.empty()) continue;
        path = QString::fromLatin1(r.second);
        writeKey(out, path, line, k);
    }
    QString file = s.loadedFile;
    const bool fresh = !QFileInfo::exists(file);
    if (fresh) QDir().mkpath(QFileInfo(file).absolutePath());  // the folder of a file that exists is there
    // The text goes to the file in one write, with no copy into a buffer
    // first; the commit syncs it as ever.
    QSaveFile f(file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return false;
    // A new store is its user's alone; an existing one keeps its mode.
    if (fresh) f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.write(out);
    if (!f.commit()) return false;
    rememberFile(s, file);
    return true;
}

// The key a handle (or root) names; null when it does not exist (any more).
Key* resolve(Store& s, HKEY key, QStringList* pathOut = nullptr, HKEY* rootOut = nullptr) {
    HKEY root = key;
    const QStringList* path = nullptr;  // a root's is empty
    if (!isRoot(key)) {
        auto it = s.handles.find(key);
        if (it == s.handles.end()) return nullptr;
        root = it->second.root;
        path = &it->second.path;
    }
    Key* k = &s.roots[root];
    if (path) {
        for (const QString& p : *path) {
            k = k->Sub(p);
            if (!k) return nullptr;
        }
    }
    if (pathOut) *pathOut = path ? *path : QStringList();
    if (rootOut) *rootOut = root;
    return k;
}

HKEY newHandle(Store& s, HKEY root, QStringList path) {
    HKEY h = s.nextHandle;
    s.nextHandle += 4;
    s.handles[h] = Handle{root, std::move(path)};
    return h;
}

// Runs `f(store, key)` on the key a handle (or root) names, under the
// store's lock and with the store fresh from its file; ERROR_INVALID_HANDLE
// when no such key exists (any more).
template <class F>
long onKey(HKEY key, F&& f) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    refresh(s);
    Key* k = resolve(s, key);
    if (!k) return ERROR_INVALID_HANDLE;
    return f(s, *k);
}

// Runs `f(store, key, root, path)` for a call that gives a new handle below
// the key a handle (or root) names, with that key's root and path; the result
// handle stays 0 unless `f` sets it.
template <class F>
long openBelow(HKEY key, HKEY* result, F&& f) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = 0;
    refresh(s);
    QStringList path;
    HKEY root = 0;
    Key* k = resolve(s, key, &path, &root);
    if (!k) return isRoot(key) || s.handles.count(key) ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_HANDLE;
    return f(s, k, root, path);
}

long enumName(QString name, QString* out, std::uint32_t* nameSize) {
    if (!nameSize) return ERROR_INVALID_PARAMETER;
    if (static_cast<std::uint32_t>(name.size()) + 1 > *nameSize) return ERROR_MORE_DATA;
    if (out) *out = name;
    *nameSize = static_cast<std::uint32_t>(name.size());
    return ERROR_SUCCESS;
}

}  // namespace

QString StoreFile() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty()) base = QDir::homePath() + "/.config";
    return base + "/vostrel/registry.txt";
}

void SetStoreFileForTests(const QString& path) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.fileOverride = path;
    s.loaded = false;
    s.roots.clear();
    s.handles.clear();
}

long RegOpenKeyEx(HKEY key, const QString& subKey, std::uint32_t, HKEY* result) {
    return openBelow(key, result, [&](Store& s, Key* k, HKEY root, QStringList& path) -> long {
        for (QStringView p : pathParts(subKey)) {
            k = k->Sub(p);
            if (!k) return ERROR_FILE_NOT_FOUND;
            path << k->name;
        }
        *result = newHandle(s, root, path);
        return ERROR_SUCCESS;
    });
}

long RegCreateKeyEx(HKEY key, const QString& subKey, std::uint32_t, HKEY* result, std::uint32_t* disposition) {
    return openBelow(key, result, [&](Store& s, Key* k, HKEY root, QStringList& path) -> long {
        bool created = false;
        const QList<QStringView> parts = splitPath(subKey);
        if (path.size() + parts.size() > kMaxDepth) return ERROR_INVALID_PARAMETER;
        for (QStringView p : parts) {
            if (p.size() > 255) return ERROR_INVALID_PARAMETER;
            bool added = false;
            k = k->SubOrNew(p, added);
            created = created || added;
            path << k->name;
        }
        if (created && !save(s)) return ERROR_CANTWRITE;
        if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        *result = newHandle(s, root, path);
        return ERROR_SUCCESS;
    });
}

long RegCloseKey(HKEY key) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (isRoot(key)) return ERROR_SUCCESS;
    return s.handles.erase(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

long RegDeleteKey(HKEY key, const QString& subKey) {
    return onKey(key, [&](Store& s, Key& k) -> long {
        const QList<QStringView> parts = splitPath(subKey);
        if (parts.isEmpty()) return ERROR_ACCESS_DENIED;
        Key* parent = &k;
        for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
            parent = parent->Sub(parts[i]);
            if (!parent) return ERROR_FILE_NOT_FOUND;
        }
        for (auto it = parent->subKeys.begin(); it != parent->subKeys.end(); ++it) {
            if ((*it)->name.compare(parts.last(), Qt::CaseInsensitive) != 0) continue;
            if (!(*it)->subKeys.empty()) return ERROR_ACCESS_DENIED;
            parent->subKeys.erase(it);
            return save(s) ? ERROR_SUCCESS : ERROR_CANTWRITE;
        }
        return ERROR_FILE_NOT_FOUND;
    });
}

long RegDeleteValue(HKEY key, const QString& valueName) {
    return onKey(key, [&](Store& s, Key& k) -> long {
        for (auto it = k.values.begin(); it != k.values.end(); ++it) {
            if (it->name.compare(valueName, Qt::CaseInsensitive) != 0) continue;
            k.values.erase(it);
            return save(s) ? ERROR_SUCCESS : ERROR_CANTWRITE;
        }
        return ERROR_FILE_NOT_FOUND;
    });
}

long RegQueryValueEx(HKEY key, const QString& valueName, std::uint32_t* type, std::uint8_t* data,
                     std::uint32_t* size) {
    return onKey(key, [&](Store&, Key& k) -> long {
        Value* v = k.Val(valueName);
        if (!v) return ERROR_FILE_NOT_FOUND;
        if (type) *type = v->type;
        std::uint32_t n = static_cast<std::uint32_t>(v->data.size());
        if (!size) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
        if (data && *size < n) {
            *size = n;
            return ERROR_MORE_DATA;
        }
        if (data && n) std::memcpy(data, v->data.constData(), n);
        *size = n;
        return ERROR_SUCCESS;
    });
}

long RegSetValueEx(HKEY key, const QString& valueName, std::uint32_t type, const std::uint8_t* data,
                   std::uint32_t size) {
    return onKey(key, [&](Store& s, Key& k) -> long {
        if (!data && size) return ERROR_INVALID_PARAMETER;
        if ((type == REG_DWORD || type == REG_DWORD_BIG_ENDIAN) && size != 4) return ERROR_INVALID_PARAMETER;
        QByteArray bytes = size ? QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)) : QByteArray();
        if (Value* v = k.Val(valueName)) {
            v->type = type;
            v->data = bytes;
        } else {
            k.values.push_back(Value{valueName, type, bytes});
        }
        return save(s) ? ERROR_SUCCESS : ERROR_CANTWRITE;
    });
}

long RegEnumValue(HKEY key, std::uint32_t index, QString* name, std::uint32_t* nameSize) {
    return onKey(key, [&](Store&, Key& k) -> long {
        if (index >= k.values.size()) return ERROR_NO_MORE_ITEMS;
        return enumName(k.values[index].name, name, nameSize);
    });
}

long RegEnumKeyEx(HKEY key, std::uint32_t index, QString* name, std::uint32_t* nameSize) {
    return onKey(key, [&](Store&, Key& k) -> long {
        if (index >= k.subKeys.size()) return ERROR_NO_MORE_ITEMS;
        return enumName(k.subKeys[index]->name, name, nameSize);
    });
}

long RegQueryInfoKey(HKEY key, std::uint32_t* subKeys, std::uint32_t* maxSubKeyLen, std::uint32_t* values,
                     std::uint32_t* maxValueNameLen, std::uint32_t* maxValueLen) {
    return onKey(key, [&](Store&, Key& k) -> long {
        std::uint32_t msk = 0, mvn = 0, mvl = 0;
        for (auto& sub : k.subKeys) msk = std::max(msk, static_cast<std::uint32_t>(sub->name.size()));
        for (auto& v : k.values) {
            mvn = std::max(mvn, static_cast<std::uint32_t>(v.name.size()));
            mvl = std::max(mvl, static_cast<std::uint32_t>(v.data.size()));
        }
        if (subKeys) *subKeys = static_cast<std::uint32_t>(k.subKeys.size());
        if (maxSubKeyLen) *maxSubKeyLen = msk;
        if (values) *values = static_cast<std::uint32_t>(k.values.size());
        if (maxValueNameLen) *maxValueNameLen = mvn;
        if (maxValueLen) *maxValueLen = mvl;
        return ERROR_SUCCESS;
    });
}

}  // namespace plat::reg
