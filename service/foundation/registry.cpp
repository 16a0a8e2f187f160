/*
 * Reads, writes, deletes and lists registry keys and values, and registers file associations on
 * top of that. The methods work on the place held in classKey_, sectionKey_ and valueKey_, which
 * must be set before a call, and valueType_ selects how a value is written. Reading a value also
 * changes valueType_ to the type found. Failed changes are raised as rt::VbError through raise,
 * whereas a failed read gives default_ and a key that cannot be opened gives an empty list. The
 * association methods overwrite the place and the type as they go.
 */
#include "service/foundation/registry.h"

#include <QProcessEnvironment>
#include <QRegularExpression>

#include "platform/core/codec.h"
#include "platform/core/process.h"
#include "platform/registry/registry.h"
#include "service/foundation/errors.h"

using namespace plat::reg;

namespace {

HKEY hkey(std::int32_t k) { return static_cast<HKEY>(k); }

// A value that has no text form, for which ToText raises an error, counts as the empty text.
QString textOf(const rt::Value& v) {
    try {
        return v.ToText();
    } catch (const rt::VbError&) {
        return {};
    }
}

// The bytes of an array value whose elements are whole numbers 0-255.
bool byteArray(const rt::Value& v, QByteArray& out) {
    // On false, `out` may hold the bytes collected so far and must not be used. An empty array is
    // accepted and gives no bytes.
    if (!v.IsArray()) return false;
    out.clear();
    try {
        for (const rt::Value& e : v.ArrayRef().items) {
            if (!e.IsNumber()) return false;
            std::int32_t b = e.ToLong();
            if (b < 0 || b > 255) return false;
            out.append(static_cast<char>(b));
        }
    } catch (const rt::VbError&) {
        return false;
    }
    return true;
}

// A text holds a "%" followed further on by a second "%" with at least one
// character between them.
bool hasEnvReference(const QString& text) {
    qsizetype a = text.indexOf('%');
    if (a < 0) return false;
    // The search starts two characters on, so "%%" alone is no reference while "%a%" is: there a
    // is 0 and b is 2.
    qsizetype b = text.indexOf('%', a + 2);
    return b > a + 1;
}

}  // namespace

// Does not return. Callers close their key handle first, since nothing after the call runs. An
// empty text is replaced by the standard description of the error number.
void cRegistry::raise(int number, const QString& text) const {
    throw rt::VbError(number, text.isEmpty() ? rt::ErrorDescription(number) : text,
                      plat::ProgramName() + QStringLiteral(".cRegistry"));
}

std::int32_t cRegistry::SwapEndian(std::int32_t v) {
    // Shifted as unsigned, so a negative value does not drag its sign bit into the lower bytes.
    // 0x12345678 becomes 0x78563412.
    std::uint32_t u = static_cast<std::uint32_t>(v);
    u = (u >> 24) | ((u >> 8) & 0xFF00u) | ((u << 8) & 0xFF0000u) | (u << 24);
    return static_cast<std::int32_t>(u);
}

// Copies the text up to each "%name%" and puts the variable's value in its place. Values put in
// are not expanded again, because the scan goes on behind the closing "%".
QString cRegistry::ExpandEnvStrings(const QString& text) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QString out;
    qsizetype i = 0;
    while (i < text.size()) {
        qsizetype a = text.indexOf('%', i);
        qsizetype b = a < 0 ? -1 : text.indexOf('%', a + 1);
        // Without a closing "%" the rest is copied as it stands.
        if (a < 0 || b < 0) {
            out += text.mid(i);
            break;
        }
        out += text.mid(i, a - i);
        QString name = text.mid(a + 1, b - a - 1);
        QString found;
        bool ok = false;
        if (!name.isEmpty()) {
            if (env.contains(name)) {
                found = env.value(name);
                ok = true;
            } else {
                // Environment names are case-sensitive on Linux but not on Windows. An exact match
                // wins; otherwise the first name that differs just in case is taken.
                for (const QString& k : env.keys()) {
                    if (k.compare(name, Qt::CaseInsensitive) == 0) {
                        found = env.value(k);
                        ok = true;
                        break;
                    }
                }
            }
        }
        if (ok) {
            out += found;
            i = b + 1;
        } else {
            // Unknown: the first "%" stays and the second may open a reference.
            out += text.mid(a, b - a);
            // Goes on at the second "%", not behind it. With HOME set to /root and no variable x,
            // "%x%HOME%" gives "%x" first and then "/root".
            i = b;
        }
    }
    return out;
}

bool cRegistry::KeyExists() {
    HKEY k = 0;
    // A key that exists but cannot be opened for reading counts as missing too.
    if (RegOpenKeyEx(hkey(classKey_), sectionKey_, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

bool cRegistry::CreateKey() {
    HKEY k = 0;
    std::uint32_t disposition = 0;
    // A key that is already there is opened and left as it is, so a repeated call succeeds.
    if (RegCreateKeyEx(hkey(classKey_), sectionKey_, KEY_ALL_ACCESS, &k, &disposition) != ERROR_SUCCESS)
        raise(kErrRegistry, "Failed to create registry Key: '" + sectionKey_);
    RegCloseKey(k);
    return true;
}

bool cRegistry::DeleteKey() {
    if (RegDeleteKey(hkey(classKey_), sectionKey_) != ERROR_SUCCESS)
        raise(kErrRegistry, "Failed to delete registry Key: '" + classKeyText() + "',Section: '" + sectionKey_);
    return true;
}

bool cRegistry::DeleteValue() {
    HKEY k = 0;
    if (RegOpenKeyEx(hkey(classKey_), sectionKey_, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS)
        raise(kErrRegistry,
              "Failed to open key '" + classKeyText() + "',Section: '" + sectionKey_ + "' for delete access");
    long r = RegDeleteValue(k, valueKey_);
    // Closed before the result is tested, as raise would leave the handle open.
    RegCloseKey(k);
    if (r != ERROR_SUCCESS)
        raise(kErrRegistry, "Failed to delete registry Key: '" + classKeyText() + "',Section: '" + sectionKey_ +
                                "',Key: '" + valueKey_);
    return true;
}

// Asks for the type and size first, then reads the data into a buffer of that size. Any failure on
// the way gives default_, so a caller cannot tell a missing value from one that equals the
// default.
rt::Value cRegistry::Value() {
    HKEY k = 0;
    if (RegOpenKeyEx(hkey(classKey_), sectionKey_, KEY_READ, &k) != ERROR_SUCCESS) return default_;
    std::uint32_t type = 0, size = 0;
    long r = RegQueryValueEx(k, valueKey_, &type, nullptr, &size);
    if (r != ERROR_SUCCESS && r != ERROR_MORE_DATA) {
        RegCloseKey(k);
        return default_;
    }
    // Remembered for the setter: a value written after this read is stored by the rules of the
    // type found here.
    valueType_ = static_cast<std::int32_t>(type);
    QByteArray data(static_cast<qsizetype>(size), '\0');
    r = RegQueryValueEx(k, valueKey_, &type, reinterpret_cast<std::uint8_t*>(data.data()), &size);
    RegCloseKey(k);
    if (r != ERROR_SUCCESS) return default_;
    // The second query may report fewer bytes than the first; the unused end of the buffer is cut
    // off.
    data.truncate(static_cast<qsizetype>(size));
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
        case REG_MULTI_SZ: {
            // One terminating null is removed, if the stored text has one.
            if (data.endsWith('\0')) data.chop(1);
            QString text = plat::FromAnsi(data);
            return type == REG_EXPAND_SZ ? rt::Value(ExpandEnvStrings(text)) : rt::Value(text);
        }
        case REG_DWORD:
        case REG_DWORD_BIG_ENDIAN: {
            std::uint32_t u = 0;
            // The first byte is the lowest: 78 56 34 12 gives 0x12345678. With fewer than four
            // bytes the missing high bytes stay 0.
            for (int i = 0; i < 4 && i < data.size(); ++i)
                u |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << (8 * i);
            std::int32_t v = static_cast<std::int32_t>(u);
            return rt::Value(type == REG_DWORD ? v : SwapEndian(v));
        }
        default: {
            std::vector<rt::Value> bytes;
            for (char c : data) bytes.emplace_back(static_cast<std::int16_t>(static_cast<unsigned char>(c)));
            // The array is one element longer than the data, with a 0 at the end: the bytes 01 02
            // come back as 1, 2, 0.
            bytes.emplace_back(static_cast<std::int16_t>(0));
            return rt::Value::MakeArray(std::move(bytes));
        }
    }
}

// Creates the key when it is missing, then stores the value in the form that valueType_ asks for.
// A type without a case below, such as REG_MULTI_SZ, ends in an error.
void cRegistry::Value(const rt::Value& vValue) {
    const QString failText = "Failed to set registry value Key: '" + classKeyText() + "',Section: '" + sectionKey_ +
                             "',Key: '" + valueKey_ + "' to value: '" + textOf(vValue) + "'";
    HKEY k = 0;
    if (RegCreateKeyEx(hkey(classKey_), sectionKey_, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS)
        raise(kErrRegistry, failText);
    long r = ERROR_SUCCESS;
    switch (valueType_) {
        case REG_SZ:
        case REG_EXPAND_SZ: {
            QString text = textOf(vValue);
            QByteArray data = plat::ToAnsi(text);
            // The terminating null is part of the stored data and is counted in the size.
            data.append('\0');
            // The text decides the type, not valueType_: "%HOME%/x" is stored as REG_EXPAND_SZ and
            // "100%" as REG_SZ.
            r = RegSetValueEx(k, valueKey_, hasEnvReference(text) ? REG_EXPAND_SZ : REG_SZ,
                              reinterpret_cast<const std::uint8_t*>(data.constData()),
                              static_cast<std::uint32_t>(data.size()));
            break;
        }
        case REG_BINARY: {
            QByteArray data;
            // The bytes are checked before anything is written, so a refused array leaves the
            // stored value untouched.
            if (!byteArray(vValue, data)) {
                RegCloseKey(k);
                raise(kErrRegistry, {});
            }
            r = RegSetValueEx(k, valueKey_, REG_BINARY, reinterpret_cast<const std::uint8_t*>(data.constData()),
                              static_cast<std::uint32_t>(data.size()));
            break;
        }
        case REG_DWORD:
        case REG_DWORD_BIG_ENDIAN: {
            if (vValue.Type() != rt::VType::Integer && vValue.Type() != rt::VType::Long) break;
            std::uint32_t u = static_cast<std::uint32_t>(vValue.ToLong());
            // Split by shifts, so the low byte comes first whatever the byte order of the machine.
            // Both number types are stored as REG_DWORD, which the getter reads back without a
            // swap.
            std::uint8_t data[4] = {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                                    static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
            r = RegSetValueEx(k, valueKey_, REG_DWORD, data, 4);
            break;
        }
        default:
            r = ERROR_INVALID_PARAMETER;
            break;
    }
    RegCloseKey(k);
    if (r != ERROR_SUCCESS) raise(kErrSetValue, failText);
}

bool cRegistry::EnumerateValues(QStringList& sKeyNames, std::int32_t& iKeyCount) {
    sKeyNames.clear();
    iKeyCount = 0;
    HKEY k = 0;
    // A key that cannot be opened gives an empty list and true, not an error.
    if (RegOpenKeyEx(hkey(classKey_), sectionKey_, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return true;
    std::uint32_t longest = 0;
    RegQueryInfoKey(k, nullptr, nullptr, nullptr, &longest, nullptr);
    for (std::uint32_t i = 0;; ++i) {
        QString name;
        // Room for the longest name and its terminator. Set anew in each round, as the call takes
        // the size by pointer and may change it.
        std::uint32_t size = longest + 1;
        // The end of the list and an error both stop the loop; the names found so far are kept.
        if (RegEnumValue(k, i, &name, &size) != ERROR_SUCCESS) break;
        sKeyNames << name;
        ++iKeyCount;
    }
    RegCloseKey(k);
    return true;
}

bool cRegistry::EnumerateSections(QStringList& sSect, std::int32_t& iSectCount) {
    sSect.clear();
    iSectCount = 0;
    HKEY k = 0;
    if (RegOpenKeyEx(hkey(classKey_), sectionKey_, KEY_ENUMERATE_SUB_KEYS, &k) != ERROR_SUCCESS) return true;
    try {
        for (std::uint32_t i = 0;; ++i) {
            QString name;
            std::uint32_t size = 255;
            if (RegEnumKeyEx(k, i, &name, &size) != ERROR_SUCCESS) break;
            // The name is cut at its first null character, if it holds one.
            qsizetype nul = name.indexOf(QChar(0));
            sSect << (nul >= 0 ? name.left(nul) : name);
            ++iSectCount;
        }
    } catch (const std::exception& e) {
        // The handle is closed before the exception is passed on as a kErrEnumerate error.
        RegCloseKey(k);
        raise(kErrEnumerate, QString::fromUtf8(e.what()));
    }
    RegCloseKey(k);
    return true;
}

void cRegistry::CreateEXEAssociation(const QString& sExePath, const QString& sClassName,
                                     const QString& sClassDescription, const QString& sAssociation,
                                     const QString& sOpenMenuText, bool bSupportPrint, const QString& sPrintMenuText,
                                     bool bSupportNew, const QString& sNewMenuText, bool bSupportInstall,
                                     const QString& sInstallMenuText, std::int32_t lDefaultIconIndex) {
    QString path = sExePath.trimmed();
    // Puts the path in quotes, so that blanks in it do not split the command line. Quotes already
    // there are not doubled.
    if (!path.startsWith('"')) path.prepend('"');
    // The size test covers an empty path, which is a single quote by now: that one counts as the
    // opening quote, and a closing one is still added.
    if (!path.endsWith('"') || path.size() == 1) path.append('"');
    classKey_ = static_cast<std::int32_t>(HKEY_CLASSES_ROOT);
    valueType_ = REG_SZ;
    // An empty value name addresses the default value of a key, where the shell looks for class
    // names, menu texts and commands.
    valueKey_.clear();
    // The setter creates missing keys, so the sections need no CreateKey first. If a write fails,
    // the error leaves this method and the entries already written remain.
    auto write = [this](const QString& section, const QString& value) {
        sectionKey_ = section;
        Value(rt::Value(value));
    };
    const QString shell = sClassName + "\\shell\\";
    write("." + sAssociation, sClassName);
    write(sClassName, sClassDescription);
    write(shell + "open", sOpenMenuText.isEmpty() ? QStringLiteral("&Open") : sOpenMenuText);
    // "%1" is filled in by the shell with the file to open. A single "%" is no environment
    // reference, so the command stays REG_SZ unless the path itself has one.
    write(shell + "open\\command", path + " \"%1\"");
    if (bSupportPrint) {
        write(shell + "print", sPrintMenuText.isEmpty() ? QStringLiteral("&Print") : sPrintMenuText);
        write(shell + "print\\command", path + " /p \"%1\"");
    }
    if (bSupportInstall) {
        write(shell + "add", sInstallMenuText.isEmpty() ? "&Install " + sAssociation : sInstallMenuText);
        write(shell + "add\\command", path + " /a \"%1\"");
    }
    if (bSupportNew) {
        write(shell + "new", sNewMenuText.isEmpty() ? QStringLiteral("&New") : sNewMenuText);
        write(shell + "new\\command", path + " /n \"%1\"");
    }
    // A negative index means no icon entry.
    if (lDefaultIconIndex >= 0) write(sClassName + "\\DefaultIcon", path + "," + QString::number(lDefaultIconIndex));
}

// Adds menu entries from groups of three: name, menu text, command. classKey_ is used as it
// stands, so it must already point at the root under which the class was registered.
void cRegistry::CreateAdditionalEXEAssociations(const QString& sClassName, const std::vector<rt::Value>& vItems) {
    // Checked before the first write, so an incomplete group leaves the registry unchanged. An
    // empty list passes.
    if (vItems.size() % 3 != 0)
        raise(kErrParameterList,
              "Invalid parameter list passed to CreateAdditionalEXEAssociations - expected Name/Text/Command");
    sectionKey_ = sClassName;
    if (!KeyExists()) raise(kErrClassMissing, "Error - attempt to create additional associations before class defined.");
    for (size_t i = 0; i < vItems.size(); i += 3) {
        QString name = textOf(vItems[i]);
        valueKey_.clear();
        // The menu text and the command are written in separate try blocks: a failed write is
        // dropped, and the command and the later groups are still tried.
        try {
            valueType_ = REG_SZ;
            sectionKey_ = sClassName + "\\shell\\" + name;
            Value(rt::Value(textOf(vItems[i + 1])));
        } catch (const rt::VbError&) {
        }
        try {
            valueType_ = REG_SZ;
            sectionKey_ = sClassName + "\\shell\\" + name + "\\command";
            Value(rt::Value(textOf(vItems[i + 2])));
        } catch (const rt::VbError&) {
        }
    }
}
