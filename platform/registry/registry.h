// The registry: a tree of keys below predefined roots, each key holding
// named values of a type (text, expandable text, binary, 32-bit numbers,
// lists of texts, or any other type number with its raw bytes).
//
// Key and value names compare without regard to case and keep the case
// they were created with; keys and values keep their creation order. The
// store is saved as a text file under $XDG_CONFIG_HOME after every change
// (written to a temporary file, then renamed into place) and read again
// when another process changed it.
//
// The calls follow the Windows registry calls: results are
// error numbers (0 success), handles are opened and closed, data travels as
// bytes with their type.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>

namespace plat::reg {

using HKEY = std::uint32_t;

// Predefined roots.
constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;
constexpr HKEY HKEY_USERS = 0x80000003u;
constexpr HKEY HKEY_PERFORMANCE_DATA = 0x80000004u;
constexpr HKEY HKEY_CURRENT_CONFIG = 0x80000005u;
constexpr HKEY HKEY_DYN_DATA = 0x80000006u;

// Value types.
constexpr std::uint32_t REG_NONE = 0;
constexpr std::uint32_t REG_SZ = 1;
constexpr std::uint32_t REG_EXPAND_SZ = 2;
constexpr std::uint32_t REG_BINARY = 3;
constexpr std::uint32_t REG_DWORD = 4;
constexpr std::uint32_t REG_DWORD_BIG_ENDIAN = 5;
constexpr std::uint32_t REG_MULTI_SZ = 7;

// Access rights (kept for the callers' sake; the store grants every access).
constexpr std::uint32_t KEY_QUERY_VALUE = 0x0001;
constexpr std::uint32_t KEY_SET_VALUE = 0x0002;
constexpr std::uint32_t KEY_CREATE_SUB_KEY = 0x0004;
constexpr std::uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr std::uint32_t KEY_READ = 0x20019;
constexpr std::uint32_t KEY_ALL_ACCESS = 0xF003F;

// Results.
constexpr long ERROR_SUCCESS = 0;
constexpr long ERROR_FILE_NOT_FOUND = 2;
constexpr long ERROR_ACCESS_DENIED = 5;
constexpr long ERROR_INVALID_HANDLE = 6;
constexpr long ERROR_INVALID_PARAMETER = 87;
constexpr long ERROR_MORE_DATA = 234;
constexpr long ERROR_NO_MORE_ITEMS = 259;
constexpr long ERROR_CANTWRITE = 1013;

// Dispositions of RegCreateKeyEx.
constexpr std::uint32_t REG_CREATED_NEW_KEY = 1;
constexpr std::uint32_t REG_OPENED_EXISTING_KEY = 2;

// Key paths use "\" between their parts (a "/" is part of a name; empty
// parts are skipped). A key lies at most 512 levels below its root: a
// deeper one is not created (ERROR_INVALID_PARAMETER) and not read from the
// file.
long RegOpenKeyEx(HKEY key, const QString& subKey, std::uint32_t access, HKEY* result);
long RegCreateKeyEx(HKEY key, const QString& subKey, std::uint32_t access, HKEY* result,
                    std::uint32_t* disposition = nullptr);
long RegCloseKey(HKEY key);
// Deletes a key that has no sub-keys (ERROR_ACCESS_DENIED otherwise).
long RegDeleteKey(HKEY key, const QString& subKey);
long RegDeleteValue(HKEY key, const QString& valueName);
// With `data` null: type and size only. A buffer smaller than the value
// gives ERROR_MORE_DATA and the needed size.
long RegQueryValueEx(HKEY key, const QString& valueName, std::uint32_t* type, std::uint8_t* data,
                     std::uint32_t* size);
long RegSetValueEx(HKEY key, const QString& valueName, std::uint32_t type, const std::uint8_t* data,
                   std::uint32_t size);
// The name of the value or sub-key at `index` (creation order); `nameSize`
// is the buffer's size in characters, the terminating NUL included, and
// comes back as the name's length. ERROR_NO_MORE_ITEMS past the end.
long RegEnumValue(HKEY key, std::uint32_t index, QString* name, std::uint32_t* nameSize);
long RegEnumKeyEx(HKEY key, std::uint32_t index, QString* name, std::uint32_t* nameSize);
// Counts and longest name lengths (characters, without NUL) of a key.
long RegQueryInfoKey(HKEY key, std::uint32_t* subKeys, std::uint32_t* maxSubKeyLen, std::uint32_t* values,
                     std::uint32_t* maxValueNameLen, std::uint32_t* maxValueLen);

// The store's file: $XDG_CONFIG_HOME (default ~/.config) + "/vostrel/registry.txt".
QString StoreFile();
// Tests point the store at a file of their own (empty: the default again).
// The store in memory is dropped, open handles are closed.
void SetStoreFileForTests(const QString& path);

}  // namespace plat::reg
