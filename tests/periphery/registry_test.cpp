/*
 * Tests a registry kept in a text file, first through its Reg* calls and then through the
 * cRegistry object built on the same store. The store's tree is state shared by the whole process,
 * so the fixture points it at a file in a fresh temporary directory before a test and lets go of
 * that file afterwards. A test changes keys through the calls, or rewrites the file as another
 * process would, and then compares what the calls return or what the file holds. Small helpers
 * turn a key into a list of names or values, so that order, case, type and bytes are checked in
 * one comparison. Some tests reload the store to force a fresh read, while others leave that out
 * on purpose to show that a changed file is noticed.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "platform/core/codec.h"
#include "platform/core/process.h"
#include "platform/registry/registry.h"
#include "service/foundation/errors.h"
#include "service/foundation/registry.h"
#include "tests/support/vb_error.h"

using namespace plat::reg;

namespace {

// Gives a test its own store file, so keys made by one test are not found by the next. The tests
// of cRegistry derive from it and work on the same kind of file.
class RegistryStore : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString file;
    void SetUp() override {
        // The folders below the temporary directory do not exist yet. Tests that begin with a Reg*
        // call depend on the store to make them, while tests that write the file themselves first
        // call mkpath.
        file = dir.path() + "/cfg/vostrel/registry.txt";
        SetStoreFileForTests(file);
    }
    // Runs before the member `dir` is destroyed, so the store has let go of the path by the time
    // the directory is removed.
    void TearDown() override { SetStoreFileForTests({}); }
    // Drops the store in memory so the next call reads the file again.
    void reload() { SetStoreFileForTests(file); }
    // Reads the file past the store, as its bytes stand on disk. A file that cannot be opened
    // gives an empty array, so a comparison with the expected text then fails.
    QByteArray fileText() {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

// Reads a four-byte value straight into an integer, so stored bytes 2a 00 00 00 give 42 on a
// little-endian machine. The type is not checked here; a caller that cares passes `type`. After a
// failed read the test goes on, with the failure recorded.
std::uint32_t dword(HKEY k, const QString& name, std::uint32_t* type = nullptr) {
    std::uint32_t v = 0, size = 4, t = 0;
    EXPECT_EQ(RegQueryValueEx(k, name, &t, reinterpret_cast<std::uint8_t*>(&v), &size), ERROR_SUCCESS);
    if (type) *type = t;
    return v;
}

// Every name an enumeration call gives, by index from 0 until it fails.
QStringList enumNames(HKEY k, long (*enumerate)(HKEY, std::uint32_t, QString*, std::uint32_t*)) {
    QStringList out;
    for (std::uint32_t i = 0;; ++i) {
        QString n;
        // Room for a name of 255 characters and its NUL. It is set again in each round because the
        // call gets it by pointer and may change it.
        std::uint32_t size = 256;
        // Any error ends the list, not just the one for no more items, so a name that did not fit
        // would show up as a list that is too short.
        if (enumerate(k, i, &n, &size) != ERROR_SUCCESS) break;
        out << n;
    }
    return out;
}

QStringList subKeys(HKEY k) { return enumNames(k, RegEnumKeyEx); }
QStringList valueNames(HKEY k) { return enumNames(k, RegEnumValue); }

// Every value of a key as "name=type:hex", in the order the calls list them.
QStringList valuesOf(HKEY root, const QString& path) {
    HKEY k = 0;
    // The failure is returned as a list entry, so the caller's comparison prints which key was
    // missing.
    if (RegOpenKeyEx(root, path, KEY_READ, &k) != ERROR_SUCCESS) return {"no key " + path};
    QStringList out;
    for (const QString& name : valueNames(k)) {
        // Values listed through this helper must fit into 256 bytes; a longer one fails the check
        // below.
        std::uint8_t data[256];
        std::uint32_t type = 0, size = sizeof data;
        EXPECT_EQ(RegQueryValueEx(k, name, &type, data, &size), ERROR_SUCCESS) << name.toStdString();
        // The type is decimal and the data is in stored byte order: a REG_DWORD of 2 named "other"
        // becomes "other=4:02000000". The value with the empty name starts with "=".
        out << name + "=" + QString::number(type) + ":" +
                   QString::fromLatin1(QByteArray(reinterpret_cast<char*>(data), static_cast<int>(size)).toHex());
    }
    RegCloseKey(k);
    return out;
}

}  // namespace

// Writes names in one case and asks for them in another after a reload. Lookup ignores case, while
// listing gives names back as they were first written and in the order they were created.
TEST_F(RegistryStore, KeysAndValuesSurviveTheFileWithTypesCaseAndOrder) {
    HKEY k = 0;
    std::uint32_t disp = 0;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Zeta\\Config", KEY_ALL_ACCESS, &k, &disp), ERROR_SUCCESS);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    std::uint32_t n = 0x01020304;
    // The line feed, brackets, quotes and "=" are all signs the file format uses itself, so this
    // data would break the file if it were written as plain text. `sizeof text` includes the NUL,
    // which must come back too.
    const char text[] = "a=b\n[c]\"d\"";
    // Holds a NUL, a byte that is not valid UTF-8, a line feed and "[", to show that data is kept
    // byte for byte.
    const std::uint8_t bin[] = {0, 0xFF, 0x0A, 0x5B};
    ASSERT_EQ(RegSetValueEx(k, "Zed", REG_DWORD, reinterpret_cast<const std::uint8_t*>(&n), 4), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(k, "Text \"quoted\" = [x]", REG_SZ, reinterpret_cast<const std::uint8_t*>(text), sizeof text),
              ERROR_SUCCESS);
    // The empty name is a name of its own: it is the key's default value and is listed in its
    // place among the others.
    ASSERT_EQ(RegSetValueEx(k, "", REG_BINARY, bin, sizeof bin), ERROR_SUCCESS);
    // The type is stored as the number given, with no check that two bytes suit it.
    ASSERT_EQ(RegSetValueEx(k, "odd", 11, bin, 2), ERROR_SUCCESS);
    RegCloseKey(k);
    HKEY a = 0, b = 0;
    // Created before "A-third" so that a store that sorted its keys would list these two the other
    // way round.
    RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Zeta\\b-second", KEY_ALL_ACCESS, &b);
    RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Zeta\\A-third", KEY_ALL_ACCESS, &a);
    RegCloseKey(a);
    RegCloseKey(b);

    reload();
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "SOFTWARE\\zeta\\config", KEY_READ, &k), ERROR_SUCCESS);
    std::uint32_t type = 0;
    EXPECT_EQ(dword(k, "zED", &type), 0x01020304u);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(valueNames(k), QStringList({"Zed", "Text \"quoted\" = [x]", "", "odd"}));
    std::uint8_t buf[64];
    std::uint32_t size = sizeof buf;
    ASSERT_EQ(RegQueryValueEx(k, "text \"QUOTED\" = [x]", &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(buf), static_cast<int>(size)), QByteArray(text, sizeof text));
    size = sizeof buf;
    ASSERT_EQ(RegQueryValueEx(k, "", &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    // The length is given because the literal begins with a NUL and would otherwise be read as an
    // empty string.
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(buf), static_cast<int>(size)), QByteArray("\0\xFF\x0A\x5B", 4));
    size = sizeof buf;
    ASSERT_EQ(RegQueryValueEx(k, "ODD", &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, 11u);
    EXPECT_EQ(size, 2u);
    RegCloseKey(k);
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "software\\ZETA", KEY_READ, &k), ERROR_SUCCESS);
    EXPECT_EQ(subKeys(k), QStringList({"Config", "b-second", "A-third"}));
    RegCloseKey(k);
    EXPECT_TRUE(fileText().startsWith(";"));

    // The same file saved with CR LF line ends reads alike.
    const QByteArray crlf = fileText().replace("\n", "\r\n");
    {
        // The inner block closes the file, and so flushes it, before the store reads it again.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(crlf), crlf.size());
    }
    reload();
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "software\\zeta\\config", KEY_READ, &k), ERROR_SUCCESS);
    EXPECT_EQ(dword(k, "zed"), 0x01020304u);
    EXPECT_EQ(valueNames(k), QStringList({"Zed", "Text \"quoted\" = [x]", "", "odd"}));
    RegCloseKey(k);
}

// Walks one key through size queries, short buffers, counts and deletes, checking the exact error
// code of each failure. The steps build on each other: later counts depend on the single value "v"
// set near the top.
TEST_F(RegistryStore, QueriesAndErrors) {
    HKEY k = 0;
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Nothing\\Here", KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    // The number is neither a predefined root nor a handle that a call gave out, which is a
    // different error from a path that does not exist.
    EXPECT_EQ(RegOpenKeyEx(0x1234, "", KEY_READ, &k), ERROR_INVALID_HANDLE);
    ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, ".txt", KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    const char v[] = "long value";
    RegSetValueEx(k, "v", REG_SZ, reinterpret_cast<const std::uint8_t*>(v), sizeof v);
    std::uint32_t type = 0, size = 0;
    // Without a buffer the call succeeds and gives only the size, here 11: ten characters and the
    // NUL.
    EXPECT_EQ(RegQueryValueEx(k, "v", &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, sizeof v);
    std::uint8_t small[4];
    size = sizeof small;
    // Four bytes cannot hold eleven, so the call fails but still sets `size` to the 11 needed. A
    // caller can then allocate and ask again.
    EXPECT_EQ(RegQueryValueEx(k, "v", &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, sizeof v);
    EXPECT_EQ(RegQueryValueEx(k, "missing", &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // The counters start at 9, so one that the call left untouched would not pass for a result of
    // 0 or 1.
    std::uint32_t subs = 9, maxSub = 9, values = 9, maxName = 9, maxLen = 9;
    EXPECT_EQ(RegQueryInfoKey(k, &subs, &maxSub, &values, &maxName, &maxLen), ERROR_SUCCESS);
    EXPECT_EQ(subs, 0u);
    EXPECT_EQ(values, 1u);
    // The longest name is counted without its NUL, so "v" gives 1, whereas the longest data below
    // counts the NUL that was stored with it.
    EXPECT_EQ(maxName, 1u);
    EXPECT_EQ(maxLen, sizeof v);
    QString name;
    std::uint32_t nameSize = 1;  // no room for "v" and its NUL
    EXPECT_EQ(RegEnumValue(k, 0, &name, &nameSize), ERROR_MORE_DATA);
    // The key has one value, at index 0, so index 1 is past the end. This code, unlike the one for
    // a short buffer, tells a caller that the listing is complete.
    EXPECT_EQ(RegEnumValue(k, 1, &name, &nameSize), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegDeleteValue(k, "V"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValue(k, "V"), ERROR_FILE_NOT_FOUND);
    HKEY sub = 0;
    // One call makes both levels, "child" and "grand", which sets up the refused delete below.
    RegCreateKeyEx(k, "child\\grand", KEY_ALL_ACCESS, &sub);
    RegCloseKey(sub);
    // A key with sub-keys cannot be deleted; its deepest child can.
    EXPECT_EQ(RegDeleteKey(HKEY_CLASSES_ROOT, ".txt\\child"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKey(HKEY_CLASSES_ROOT, ".TXT\\CHILD\\GRAND"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKey(HKEY_CLASSES_ROOT, ".txt\\child"), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    // The first close ended the handle, so the same number is now unknown to the store.
    EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
}

// There is no reload() here: opening the key has to notice by itself that the file on disk is no
// longer the one the store wrote.
TEST_F(RegistryStore, ChangesOfAnotherWriterAreSeen) {
    HKEY k = 0;
    RegCreateKeyEx(HKEY_CURRENT_USER, "Shared", KEY_ALL_ACCESS, &k);
    RegCloseKey(k);
    // Another process rewrote the file.
    QByteArray text = fileText();
    // The pattern must match the line as the store writes it; otherwise nothing is replaced and
    // the read of "n" fails. The data 2a000000 is 42 with its lowest byte first.
    text.replace("[HKEY_CURRENT_USER\\Shared]\n", "[HKEY_CURRENT_USER\\Shared]\n\"n\"=4:2a000000\n");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text + "\n");
    }
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Shared", KEY_READ, &k), ERROR_SUCCESS);
    EXPECT_EQ(dword(k, "n"), 42u);
    RegCloseKey(k);
}

// Covers the two changes that a check of the file's size alone would not catch or could not make.
// The handle stays open across both, so it also shows how an open handle fares when the tree is
// replaced.
TEST_F(RegistryStore, ChangesOfAnotherWriterThatKeepTheSizeOrRemoveTheFileAreSeen) {
    HKEY k = 0;
    RegCreateKeyEx(HKEY_CURRENT_USER, "Shared", KEY_ALL_ACCESS, &k);
    const std::uint32_t one = 1;
    ASSERT_EQ(RegSetValueEx(k, "n", REG_DWORD, reinterpret_cast<const std::uint8_t*>(&one), 4), ERROR_SUCCESS);
    EXPECT_EQ(dword(k, "n"), 1u);
    // Another process rewrote the value in place: the same size, a later time.
    QByteArray text = fileText();
    // Stops here if the format differs, since replace() would then change nothing and the later
    // checks would mislead.
    ASSERT_TRUE(text.contains("\"n\"=4:01000000"));
    text.replace("\"n\"=4:01000000", "\"n\"=4:02000000");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(text), text.size());
    }
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    // The rewrite may fall within the same clock step as the store's own write. Moving the
    // modification time five seconds on makes the difference certain; the access time is kept as
    // it was.
    const struct timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, st.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), later, 0), 0);
    // The handle was opened before the rewrite and still reads the new value, so it finds its key
    // again in the tree read from the changed file.
    EXPECT_EQ(dword(k, "n"), 2u);
    // Another process removed the file: the store is empty, the handle's key gone.
    ASSERT_TRUE(QFile::remove(file));
    std::uint32_t size = 4;
    // The two calls fail differently: the handle has lost its key and is invalid, while opening by
    // path merely finds nothing.
    EXPECT_EQ(RegQueryValueEx(k, "n", nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Shared", KEY_READ, &k), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryStore, EveryKeyReadFromTheFileCanBeOpenedByItsListedName) {
    // The file as another writer (or a damaged disk) may leave it; the tree
    // below HKEY_CURRENT_USER as the calls walk it, each key opened by the
    // name it is listed under, with its values.
    const QString deep = QString("\\d").repeated(512);
    QStringList chain;  // the keys of `deep`, from the top
    // Each round adds a level to `p` and stores the path so far: "d", "d\d" and so on up to 512
    // levels. This is the order in which the walk below meets them.
    for (QString p; chain.size() < 512;) chain << (p += (p.isEmpty() ? "d" : "\\d"));
    // A row pairs the bytes of a file with the walk expected from it: a key's path, then its
    // values as "path:name", then its sub-keys, depth first. The first three rows have doubled,
    // leading or trailing backslashes, whose empty parts are skipped, so "a\\b" is read as the key
    // b below a. In the last row the line that starts with "e" has 513 levels and is dropped
    // whole, so not even "e" appears.
    const struct Row {
        QByteArray file;
        QStringList tree;
    } rows[] = {
        {"[HKEY_CURRENT_USER\\a\\\\b]\n\"v\"=4:01000000\n", {"a", "a\\b", "a\\b:v"}},
        {"[HKEY_CURRENT_USER\\\\a]\n[HKEY_CURRENT_USER\\a\\]\n\"v\"=1:00\n", {"a", "a:v"}},
        {"[\\HKEY_CURRENT_USER\\a\\b\\\\]\n", {"a", "a\\b"}},
        // A name that decodes to one holding "\" is not read, nor are its values.
        {"[HKEY_CURRENT_USER\\k]\n[HKEY_CURRENT_USER\\x%005cy]\n\"v\"=1:00\n[HKEY_CURRENT_USER\\%005c]\n",
         {"k"}},
        // Each escaped name of a line is its own, every digit of an escape counts.
        {"[HKEY_CURRENT_USER\\x%005by\\%20acz\\%D55C]\n", {"x[y", "x[y\\\u20acz", "x[y\\\u20acz\\\ud55c"}},
        // 512 levels are read, 513 are not.
        {("[HKEY_CURRENT_USER" + deep + "]\n[HKEY_CURRENT_USER\\e" + deep + "]\n").toUtf8(), chain},
    };
    for (const Row& r : rows) {
        {
            QFile f(file);
            QDir().mkpath(QFileInfo(file).absolutePath());
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(r.file);
        }
        reload();
        QStringList seen;
        // Handles still to be visited, with their paths. Each one on the stack is open and is
        // closed after its visit; the root is predefined and was never opened.
        std::vector<std::pair<HKEY, QString>> stack{{HKEY_CURRENT_USER, QString()}};
        // The limit ends the walk if a faulty tree never runs out of keys. The longest tree
        // expected has 512 entries, far below it.
        while (!stack.empty() && seen.size() < 2000) {
            auto [k, path] = stack.back();
            stack.pop_back();
            if (!path.isEmpty()) seen << path;
            for (const QString& v : valueNames(k)) seen << path + ":" + v;
            const QStringList subs = subKeys(k);
            // Pushed in reverse, because the stack hands back the last one first; the keys are
            // then visited in the order they are listed.
            for (auto it = subs.rbegin(); it != subs.rend(); ++it) {
                HKEY sub = 0;
                // Opens by the listed name alone, relative to its parent. A name that held a "\"
                // would be taken as a path of two keys and could not be opened, which is why such
                // lines must not be read.
                ASSERT_EQ(RegOpenKeyEx(k, *it, KEY_READ, &sub), ERROR_SUCCESS) << r.file.left(80).constData() << it->toStdString();
                stack.push_back({sub, path.isEmpty() ? *it : path + "\\" + *it});
            }
            if (k != HKEY_CURRENT_USER) RegCloseKey(k);
        }
        EXPECT_EQ(seen.join(" | ").toStdString(), r.tree.join(" | ").toStdString()) << r.file.left(80).constData();
    }
    // The calls do not make a key deeper than the file may hold.
    HKEY k = 0;
    // That makes 513 levels, one too many. Were it accepted, the store would write a line that it
    // drops on the next read.
    EXPECT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, deep + "\\more", KEY_ALL_ACCESS, &k), ERROR_INVALID_PARAMETER);
    // Exactly 512 levels are allowed. The keys are already there from the last row's file.
    EXPECT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, deep, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    RegCloseKey(k);
}

TEST_F(RegistryStore, ValueLinesOfAnotherWriterReadByTheStoresRules) {
    // Lines no writer of ours makes: data read as the hex digits it holds,
    // from the end; a type that is no number is 0; escapes that are not four
    // hex digits stay text; a name seen again, in any case, replaces the
    // value at its place; lines outside a known key, or without ":", are
    // not read.
    QDir().mkpath(QFileInfo(file).absolutePath());
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Traced by name: "v" has the digits abc, paired from the end as bc and then a alone,
        // which gives 0a bc. "w" keeps only its hex digits and is later replaced by "W". "x" has
        // no hex digit and becomes empty. In the next name %0022 turns into a quote while %zz12
        // stays as it is, and "@" stands for the empty name. 4294967296 is one more than 32 bits
        // hold, so "u" gets type 0, and the spaces around 7 do not count.
        f.write("\"early\"=1:00\n[HKEY_CURRENT_USER\\a]\n\"v\"=3:abc\n\"w\"=3:a b\xc3\xa9 c\n\"x\"=3:zz\n"
                "\"n%0022q%zz12\"=1:00\n@=4:01000000\n\"t\"=x:ff\n\"u\"=4294967296:ff\n\"y\"= 7 :01\n\"z\"=1\n"
                "\"W\"=1:02\n[HKEY_NOWHERE\\a]\n\"lost\"=1:00\n");
    }
    reload();
    // "W" stands second, where "w" was first seen, with the newer spelling and data. "z" is absent
    // because its line has no ":".
    EXPECT_EQ(valuesOf(HKEY_CURRENT_USER, "a").join(" | ").toStdString(),
              "v=3:0abc | W=1:02 | x=3: | n\"q%zz12=1:00 | =4:01000000 | t=0:ff | u=0:ff | y=7:01");
    // The root has no values, so "early", which comes before the first key line, was not put
    // there, nor was "lost" from the unknown root.
    EXPECT_EQ(valuesOf(HKEY_CURRENT_USER, ""), QStringList());
}

TEST_F(RegistryStore, AFileLongerThanOneReadIsReadWhole) {
    QByteArray text = "[HKEY_CURRENT_USER\\big]\n";
    // A line holds 80 hex digits, 40 bytes of data, and the whole text comes to 35932 bytes, just
    // over the 32768 checked below.
    for (int i = 0; i < 400; ++i) text += "\"v" + QByteArray::number(i) + "\"=3:" + QByteArray(80, 'a') + "\n";
    text += "\"last\"=4:2a000000\n";
    ASSERT_GT(text.size(), 32 * 1024);
    QDir().mkpath(QFileInfo(file).absolutePath());
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(text), text.size());
    }
    reload();
    HKEY k = 0;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "big", KEY_READ, &k), ERROR_SUCCESS);
    // The 400 numbered values and "last". Reading "last" correctly shows that the end of the file
    // arrived too.
    EXPECT_EQ(valueNames(k).size(), 401);
    EXPECT_EQ(dword(k, "last"), 42u);
    RegCloseKey(k);
}

// The roots themselves can never be deleted or missing from the calls' view, so their old values
// could easily be left behind. Here a value and a sub-key of the root must both go when the file
// no longer lists them.
TEST_F(RegistryStore, AnotherWritersFileReplacesTheWholeTreeItsRootsToo) {
    const std::uint32_t one = 1;
    ASSERT_EQ(RegSetValueEx(HKEY_CURRENT_USER, "top", REG_DWORD, reinterpret_cast<const std::uint8_t*>(&one), 4),
              ERROR_SUCCESS);
    HKEY k = 0;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Old", KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    RegCloseKey(k);
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("[HKEY_CURRENT_USER]\n\"other\"=4:02000000\n[HKEY_CURRENT_USER\\New]\n");
    }
    EXPECT_EQ(valuesOf(HKEY_CURRENT_USER, "").join(" | ").toStdString(), "other=4:02000000");
    EXPECT_EQ(subKeys(HKEY_CURRENT_USER), QStringList({"New"}));
}

// Fixes the exact bytes of the format, since files already written must remain readable. Parents
// get a line of their own ahead of their children, even without values.
TEST_F(RegistryStore, TheFileHoldsUtf8LinesEscapedNamesAndHexData) {
    HKEY k = 0;
    // Letters outside ASCII are written as UTF-8, whereas "[", "]", "=" and "%" become "%" and
    // four hex digits. The "%" has to be escaped as well, or a name that holds one before four hex
    // digits would be read back as a different name.
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, QString::fromUtf8("Z\u00fcrich\\a[b]=%"), KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    const std::uint8_t bin[] = {0x00, 0xAB, 0xFF};
    ASSERT_EQ(RegSetValueEx(k, "", REG_BINARY, bin, sizeof bin), ERROR_SUCCESS);
    // Starting at `bin + 1` stores AB FF as text, without a NUL: the data is written as given,
    // whatever its type says.
    ASSERT_EQ(RegSetValueEx(k, QString::fromUtf8("\u540d\u524d\x01\""), REG_SZ, bin + 1, 2), ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(fileText().toStdString(),
              "; registry store: one [key] line per key, then name=type:hex-data per value\n"
              "[HKEY_CURRENT_USER]\n"
              "[HKEY_CURRENT_USER\\Z\xc3\xbcrich]\n"
              "[HKEY_CURRENT_USER\\Z\xc3\xbcrich\\a%005bb%005d%003d%0025]\n"
              "@=3:00abff\n"
              "\"\xe5\x90\x8d\xe5\x89\x8d%0001%0022\"=1:abff\n");
}

// Names are UTF-16 as on Windows: a surrogate that pairs with none is a
// name's character like any other and survives the file, a pair stays the
// one character it makes.
TEST_F(RegistryStore, NamesWithSurrogatesThatPairWithNoneSurviveTheFile) {
    // Together these two make one character, U+1F600, whose UTF-8 form is f0 9f 98 80. Alone,
    // neither has a valid UTF-8 form, so it can reach the file only as an escape.
    const QChar high(char16_t(0xD83D)), low(char16_t(0xDE00));
    const QString names[] = {
        QString(high),                            // alone
        QString("a") + low + "b",                 // a low one alone
        QString(low) + high,                      // the wrong way round
        QString("z") + high + high + low,         // one alone before a pair
        QString("p") + high + low,                // a pair
    };
    HKEY k = 0;
    // Uses two of the names as keys as well, since key lines and value lines both have to escape
    // them.
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, QString("s\\") + names[0] + "\\" + names[2], KEY_ALL_ACCESS, &k),
              ERROR_SUCCESS);
    const std::uint8_t bin[] = {0x2A};
    for (const QString& n : names) ASSERT_EQ(RegSetValueEx(k, n, REG_BINARY, bin, 1), ERROR_SUCCESS);
    RegCloseKey(k);
    // A pair is written as its UTF-8 character; every other surrogate escaped.
    EXPECT_TRUE(fileText().contains("[HKEY_CURRENT_USER\\s\\%d83d\\%de00%d83d]\n")) << fileText().toStdString();
    // In z, D83D, D83D, DE00 the first D83D is followed by another high one and is escaped; the
    // second pairs with DE00 and is written as the four bytes of its character.
    EXPECT_TRUE(fileText().contains("\"z%d83d\xf0\x9f\x98\x80\"=3:2a\n")) << fileText().toStdString();

    reload();
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "s", KEY_READ, &k), ERROR_SUCCESS);
    EXPECT_EQ(subKeys(k), QStringList({names[0]}));
    RegCloseKey(k);
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, QString("s\\") + names[0] + "\\" + names[2], KEY_READ, &k),
              ERROR_SUCCESS);
    EXPECT_EQ(valueNames(k), QStringList(std::begin(names), std::end(names)));
    for (const QString& n : names) {
        std::uint8_t b = 0;
        std::uint32_t size = 1;
        // On failure the length is printed, because a lone surrogate cannot be shown as text.
        EXPECT_EQ(RegQueryValueEx(k, n, nullptr, &b, &size), ERROR_SUCCESS) << n.size();
        EXPECT_EQ(b, 0x2A);
    }
    RegCloseKey(k);
}

TEST_F(RegistryStore, ANewStoreIsItsUsersAloneAnExistingOneKeepsItsMode) {
    // With this mask a file created in the usual way would get mode 0644, so the 0600 found below
    // must come from the store. The mask belongs to the whole process, hence the old one is kept.
    const mode_t mask = ::umask(022);
    HKEY k = 0;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Private", KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    RegCloseKey(k);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0640), 0);
    // Another key makes the store write its file again. The mode set by hand, 0640, must outlast
    // that write and not fall back to 0600.
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Private\\More", KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    RegCloseKey(k);
    ::umask(mask);
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(fileText().contains("Private\\More"));
}

// ---- cRegistry ----------------------------------------------------------------------

class cRegistryTest : public RegistryStore {
protected:
    // Set to a root and a section, but the section is only named: no key exists until a test
    // creates it or writes a value.
    cRegistry reg;
    void SetUp() override {
        // The store must point at the test's file before the object is used.
        RegistryStore::SetUp();
        // ClassKey takes a signed number, so the root 0x80000001 becomes -2147483647. That is the
        // form in which the error texts below show it.
        reg.ClassKey(static_cast<std::int32_t>(HKEY_CURRENT_USER));
        reg.SectionKey("Software\\Test");
    }
};

// The empty ValueKey names a key's default value; the association tests read with a new object and
// count on that.
TEST_F(cRegistryTest, NewObjectIsEmpty) {
    cRegistry fresh;
    EXPECT_EQ(fresh.ValueType(), 0);
    EXPECT_EQ(fresh.ClassKey(), 0);
    EXPECT_EQ(fresh.SectionKey(), "");
    EXPECT_EQ(fresh.ValueKey(), "");
    EXPECT_TRUE(fresh.Default().IsEmpty());
}

// Reading does not tell a missing key from a missing value: both give the default. A failed read
// leaves ValueType as it was set, so 4 is still there at the end.
TEST_F(cRegistryTest, MissingValueGivesDefaultAndKeepsType) {
    reg.Default(rt::Value("none"));
    reg.ValueType(4);
    reg.ValueKey("x");
    EXPECT_EQ(reg.Value().ToText(), "none");  // missing key
    reg.CreateKey();
    EXPECT_EQ(reg.Value().ToText(), "none");  // missing value
    EXPECT_EQ(reg.ValueType(), 4);
    EXPECT_TRUE(reg.KeyExists());
}

// For text the type set beforehand, 1 or 2, does not decide what is stored. The text does: with
// something between two "%" it is stored as REG_EXPAND_SZ, otherwise as REG_SZ. Reading fills in
// variables without regard to case and leaves unknown ones as they stand.
TEST_F(cRegistryTest, TextTypesFollowTheText) {
    qputenv("VOSTREL_REG_TEST", "expanded");
    struct Case { int typeSet; const char* text; std::uint32_t stored; const char* readBack; } cases[] = {
        {2, "no pair here", REG_SZ, "no pair here"},
        {2, "50%", REG_SZ, "50%"},
        {2, "%%", REG_SZ, "%%"},
        {2, "%%x%", REG_EXPAND_SZ, "%%x%"},  // the first "%" and the third hold x between them
        {1, "a %VOSTREL_REG_TEST% b", REG_EXPAND_SZ, "a expanded b"},
        {1, "%vostrel_reg_test%", REG_EXPAND_SZ, "expanded"},
        {1, "%UNKNOWN_VOSTREL_VAR% 1", REG_EXPAND_SZ, "%UNKNOWN_VOSTREL_VAR% 1"},
        {1, "中文文本，带标点", REG_SZ, "中文文本，带标点"},
    };
    for (const Case& c : cases) {
        reg.ValueKey("t");
        reg.ValueType(c.typeSet);
        // No CreateKey comes first: writing a value makes the missing section.
        reg.Value(rt::Value(QString::fromUtf8(c.text)));
        // Cleared so that the type found below can only come from the read.
        reg.ValueType(0);
        EXPECT_EQ(reg.Value().ToText(), QString::fromUtf8(c.readBack)) << c.text;
        EXPECT_EQ(reg.ValueType(), static_cast<int>(c.stored)) << c.text;
        // The stored bytes are the ANSI text and its NUL.
        HKEY k = 0;
        RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Test", KEY_READ, &k);
        std::uint32_t size = 0;
        RegQueryValueEx(k, "t", nullptr, nullptr, &size);
        RegCloseKey(k);
        // The size is that of the text as set, not as expanded: "50%" takes 4 bytes with its NUL.
        // Characters outside ASCII may take several bytes each, hence the conversion before
        // counting.
        EXPECT_EQ(size, static_cast<std::uint32_t>(plat::ToAnsi(QString::fromUtf8(c.text)).size() + 1)) << c.text;
    }
}

TEST_F(cRegistryTest, NumbersAndBytes) {
    reg.ValueKey("n");
    reg.ValueType(5);
    reg.Value(rt::Value(std::int32_t(0x11223344)));
    EXPECT_EQ(reg.Value().ToLong(), 0x11223344);
    EXPECT_EQ(reg.ValueType(), 4);  // written as a plain number
    // A stored big-endian number reads back with its bytes reversed.
    HKEY k = 0;
    RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Test", KEY_ALL_ACCESS, &k);
    const std::uint8_t be[] = {0x44, 0x33, 0x22, 0x11};
    // Written with the plain call, because cRegistry itself stores type 5 as type 4 and could not
    // produce such a value.
    RegSetValueEx(k, "be", REG_DWORD_BIG_ENDIAN, be, 4);
    RegCloseKey(k);
    reg.ValueKey("be");
    // The bytes 44 33 22 11, read with the highest first, are 0x44332211; taken as a little-endian
    // number they would be 0x11223344.
    EXPECT_EQ(reg.Value().ToLong(), 0x44332211);
    EXPECT_EQ(reg.ValueType(), 5);
    // A number type with a text value writes nothing and counts as success.
    reg.ValueKey("skip");
    reg.ValueType(4);
    reg.Value(rt::Value("12"));
    reg.Default(rt::Value("absent"));
    // Getting the default back shows that the text "12" was neither stored nor converted to a
    // number.
    EXPECT_EQ(reg.Value().ToText(), "absent");
    // Binary: the bytes, read back with one extra zero byte.
    reg.ValueKey("bin");
    reg.ValueType(3);
    reg.Value(rt::Value::MakeArray({std::int16_t(1), std::int16_t(255), std::int16_t(0), std::int16_t(7)}));
    rt::Value back = reg.Value();
    ASSERT_TRUE(back.IsArray());
    // Four bytes were written, but the upper bound is 4, which means five elements, the last of
    // them the extra zero.
    ASSERT_EQ(back.UBound(), 4);
    std::vector<int> got;
    for (int i = 0; i <= 4; ++i) got.push_back(back.At(i).ToLong());
    EXPECT_EQ(got, std::vector<int>({1, 255, 0, 7, 0}));
    EXPECT_EQ(reg.ValueType(), 3);
    QString source;
    // Type 3 needs an array; a text raises an error that carries the program's name and the class
    // as its source.
    EXPECT_EQ(ErrorOf([&] { reg.Value(rt::Value("not bytes")); }, nullptr, &source), 26001);
    EXPECT_EQ(source, plat::ProgramName() + ".cRegistry");
    // A type that the object does not write is reported as a failure to set, with root, section,
    // value name and value in the text.
    reg.ValueType(9);
    QString text;
    EXPECT_EQ(ErrorOf([&] { reg.Value(rt::Value("x")); }, &text), cRegistry::kErrSetValue);
    EXPECT_EQ(text, "Failed to set registry value Key: '-2147483647',Section: 'Software\\Test',Key: 'bin' to value: 'x'");
}

// The same number, 26001, covers several failures, so the texts are compared to tell them apart:
// first the key cannot be opened, then the key is there but its value is not.
TEST_F(cRegistryTest, DeletesAndTheirErrors) {
    QString text;
    EXPECT_EQ(ErrorOf([&] { reg.DeleteValue(); }, &text), 26001);
    EXPECT_EQ(text, "Failed to open key '-2147483647',Section: 'Software\\Test' for delete access");
    reg.CreateKey();
    reg.ValueKey("gone");
    EXPECT_EQ(ErrorOf([&] { reg.DeleteValue(); }, &text), 26001);
    EXPECT_EQ(text, "Failed to delete registry Key: '-2147483647',Section: 'Software\\Test',Key: 'gone");
    reg.ValueType(1);
    reg.Value(rt::Value("v"));
    EXPECT_TRUE(reg.DeleteValue());
    EXPECT_TRUE(reg.DeleteKey());
    EXPECT_FALSE(reg.KeyExists());
    // The first DeleteKey removed the key, so a second one is an error and not a silent success.
    EXPECT_EQ(ErrorOf([&] { reg.DeleteKey(); }, &text), 26001);
    EXPECT_EQ(text, "Failed to delete registry Key: '-2147483647',Section: 'Software\\Test");
}

TEST_F(cRegistryTest, EnumerationsListInOrder) {
    QStringList names;
    // Starts at -1, so the 0 below must have been set by the call. A section that does not exist
    // yet counts as an empty one and still returns true.
    std::int32_t count = -1;
    EXPECT_TRUE(reg.EnumerateValues(names, count));
    EXPECT_EQ(count, 0);
    reg.ValueType(1);
    // The default value, with its empty name, is listed like the others. The order of creation
    // also differs from a sorted one.
    for (const char* n : {"Beta", "alpha", ""}) {
        reg.ValueKey(n);
        reg.Value(rt::Value("x"));
    }
    EXPECT_TRUE(reg.EnumerateValues(names, count));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(names, QStringList({"Beta", "alpha", ""}));
    reg.SectionKey("Software\\Test\\Zed");
    reg.CreateKey();
    reg.SectionKey("Software\\Test\\Abe");
    reg.CreateKey();
    reg.SectionKey("Software\\Test");
    EXPECT_TRUE(reg.EnumerateSections(names, count));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(names, QStringList({"Zed", "Abe"}));
    // Names are read into 255 characters with their NUL: one of 254 fits, one
    // of 255 (the longest a key may have) ends the listing there.
    const QString fits(254, u'f'), longest(255, u'l');
    // "After" is created behind the name that is too long. Its absence from the result shows that
    // the listing stops there rather than skipping one name, and it still reports success.
    for (const QString& name : {fits, longest, QStringLiteral("After")}) {
        reg.SectionKey("Software\\Test\\" + name);
        reg.CreateKey();
    }
    reg.SectionKey("Software\\Test");
    EXPECT_TRUE(reg.EnumerateSections(names, count));
    EXPECT_EQ(names, QStringList({"Zed", "Abe", fits}));
    EXPECT_EQ(count, 3);
}

// After the extension come the text for open, then a flag and a text each for print, new and
// install, and last the icon number. An empty text gets a default such as "&Open". The path is
// trimmed and quoted, and the extension gets its dot.
TEST_F(cRegistryTest, ExeAssociationWritesItsKeys) {
    reg.CreateEXEAssociation("  /opt/app/viewer  ", "Vostrel.Doc", "Vostrel document", "vdoc", "", true, "", true,
                             "Make", true, "", 2);
    struct Row { const char* section; const char* value; } rows[] = {
        {".vdoc", "Vostrel.Doc"},
        {"Vostrel.Doc", "Vostrel document"},
        {"Vostrel.Doc\\shell\\open", "&Open"},
        {"Vostrel.Doc\\shell\\open\\command", "\"/opt/app/viewer\" \"%1\""},
        {"Vostrel.Doc\\shell\\print", "&Print"},
        {"Vostrel.Doc\\shell\\print\\command", "\"/opt/app/viewer\" /p \"%1\""},
        {"Vostrel.Doc\\shell\\add", "&Install vdoc"},
        {"Vostrel.Doc\\shell\\add\\command", "\"/opt/app/viewer\" /a \"%1\""},
        {"Vostrel.Doc\\shell\\new", "Make"},
        {"Vostrel.Doc\\shell\\new\\command", "\"/opt/app/viewer\" /n \"%1\""},
        {"Vostrel.Doc\\DefaultIcon", "\"/opt/app/viewer\",2"},
    };
    // A second object, whose ValueKey is never set, reads the default value of each section. It
    // looks under HKEY_CLASSES_ROOT, where the keys were written although `reg` was set to the
    // current user.
    cRegistry check;
    check.ClassKey(static_cast<std::int32_t>(HKEY_CLASSES_ROOT));
    for (const Row& r : rows) {
        check.SectionKey(r.section);
        EXPECT_EQ(check.Value().ToText(), r.value) << r.section;
    }
    QStringList names;
    std::int32_t count = 0;
    check.SectionKey("Vostrel.Doc\\shell");
    check.EnumerateSections(names, count);
    EXPECT_EQ(names, QStringList({"open", "print", "add", "new"}));  // creation order

    // Additional verbs: triples only, and only for a class that exists.
    QString text;
    // Four values do not divide into groups of three. The list is refused before anything is
    // written, so the count of verbs below is still 4.
    EXPECT_EQ(ErrorOf([&] {
                  reg.CreateAdditionalEXEAssociations("Vostrel.Doc", {rt::Value("a"), rt::Value("b"), rt::Value("c"),
                                                                      rt::Value("d")});
              }, &text),
              cRegistry::kErrParameterList);
    EXPECT_EQ(text, "Invalid parameter list passed to CreateAdditionalEXEAssociations - expected Name/Text/Command");
    check.EnumerateSections(names, count);
    EXPECT_EQ(count, 4);
    reg.ClassKey(static_cast<std::int32_t>(HKEY_CLASSES_ROOT));
    // An empty list passes as zero triples, so the error raised here is the one for the missing
    // class.
    EXPECT_EQ(ErrorOf([&] { reg.CreateAdditionalEXEAssociations("No.Class", {}); }, &text), cRegistry::kErrClassMissing);
    EXPECT_EQ(text, "Error - attempt to create additional associations before class defined.");
    // In a triple the first value names the key below "shell", the second is its menu text and the
    // third becomes the default value of its "command" key.
    reg.CreateAdditionalEXEAssociations("Vostrel.Doc", {rt::Value("edit"), rt::Value("&Edit"), rt::Value("ed \"%1\"")});
    check.SectionKey("Vostrel.Doc\\shell\\edit\\command");
    EXPECT_EQ(check.Value().ToText(), "ed \"%1\"");
    check.SectionKey("Vostrel.Doc\\shell\\edit");
    EXPECT_EQ(check.Value().ToText(), "&Edit");
}

// The path has a leading space and only its opening quote; it is trimmed and the closing quote
// added. Icon 0 is a real choice and is written as ",0".
TEST_F(cRegistryTest, AssociationMenuTextsAsGivenIconZeroAndAHalfQuotedPath) {
    reg.CreateEXEAssociation(" \"/opt/viewer", "V.Two", "two", "v2", "Show", true, "Send to printer", true, "", true,
                             "Set up", 0);
    struct Row { const char* section; const char* value; } rows[] = {
        {"V.Two\\shell\\open", "Show"},
        {"V.Two\\shell\\open\\command", "\"/opt/viewer\" \"%1\""},
        {"V.Two\\shell\\print", "Send to printer"},
        {"V.Two\\shell\\add", "Set up"},
        {"V.Two\\shell\\new", "&New"},
        {"V.Two\\DefaultIcon", "\"/opt/viewer\",0"},
    };
    cRegistry check;
    check.ClassKey(static_cast<std::int32_t>(HKEY_CLASSES_ROOT));
    for (const Row& r : rows) {
        check.SectionKey(r.section);
        EXPECT_EQ(check.Value().ToText(), r.value) << r.section;
    }
    // Without the optional verbs only open is written.
    reg.CreateEXEAssociation("/opt/plain", "V.Three", "three", "v3", "", false, "Print it", false, "New one", false,
                             "Install it", -1);
    QStringList names;
    std::int32_t count = 0;
    check.SectionKey("V.Three\\shell");
    check.EnumerateSections(names, count);
    EXPECT_EQ(names, QStringList({"open"}));
    check.SectionKey("V.Three");
    EXPECT_EQ(check.Value().ToText(), "three");
}

// Quotes around the path are not doubled. With the optional arguments left out, no DefaultIcon key
// is made at all.
TEST_F(cRegistryTest, PathAlreadyQuotedStaysSo) {
    reg.CreateEXEAssociation("\"/opt/a b/app\"", "C.X", "d", "cx");
    cRegistry check;
    check.ClassKey(static_cast<std::int32_t>(HKEY_CLASSES_ROOT));
    check.SectionKey("C.X\\shell\\open\\command");
    EXPECT_EQ(check.Value().ToText(), "\"/opt/a b/app\" \"%1\"");
    check.SectionKey("C.X\\DefaultIcon");
    EXPECT_FALSE(check.KeyExists());
}
