/*
 * Checks how the service fills its program folder: a library carried inside the program is written
 * out when the copy in the folder is missing or outdated, and two voice-box files are copied from
 * a "driver" subfolder. The tests lay out files, call PrepareDlls or one of the functions beside
 * it, and compare contents and folder listing with what was there before. The resources are
 * registered for the whole process, so a test that adds or removes one has to undo that for the
 * tests after it.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "platform/core/process.h"
#include "platform/core/winmsg.h"
#include "service/host/mmain.h"
#include "service/host/runtime_files.h"
#include "tests/support/program_folder_test.h"

namespace {

// A file that cannot be opened gives "<missing>", so comparisons can tell it from an empty file.
QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}
// Creates the parent folders first, so a target such as "driver/libbridge.so" needs no
// preparation.
void Write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}
QByteArray Fixture(const char* name) { return ReadAll(QString(VFIX_DIR) + "/" + name); }

class RuntimeFiles : public ProgramFolderTest {
protected:
    QString inFolder(const QString& name) const { return p(name); }
    // Hidden entries are listed as well, so a leftover temporary file with a leading dot would
    // show up. Sorting by name keeps the result the same on every file system.
    QStringList entries() const {
        return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }
};

TEST_F(RuntimeFiles, TheProgramCarriesTheSipLibrary) {
    // The build embedded the library into this test program as it does into the service.
    const QByteArray res = MMain::LoadResource("CUSTOM", "LIBPJSIP_VR.SO");
    EXPECT_EQ(res, Fixture("libvfix_1_0_0_41.so"));
    // An unknown name is reported by an exception, not by empty bytes.
    EXPECT_THROW(MMain::LoadResource("CUSTOM", "TRACER"), MMain::ResourceError);
}

TEST_F(RuntimeFiles, SipLibraryIsRefreshedWhenMissingVersionlessOrOlder) {
    const QByteArray resource = MMain::LoadResource("CUSTOM", "LIBPJSIP_VR.SO");
    struct Case {
        const char* what;
        const char* present;  // fixture in the folder first, or nullptr
        bool replaced;
    };
    const Case cases[] = {
        {"missing", nullptr, true},
        {"1.0.0.40", "libvfix_1_0_0_40.so", true},
        {"1.0.0.41", "libvfix_1_0_0_41.so", false},
        {"1.0.0.42", "libvfix_1_0_0_42.so", false},
        {"no version record", "libvfix_none.so", true},
    };
    const QString lib = inFolder("libpjsip_vr.so");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The copy left by the case before would otherwise decide this one.
        QFile::remove(lib);
        QByteArray before;
        if (c.present) {
            before = Fixture(c.present);
            // Mark the copy so that a kept file can be told from a written one.
            before.append("kept");
            Write(lib, before);
        }
        // Has to be asked before PrepareDlls, which may replace the very file it looks at.
        EXPECT_EQ(MMain::NeedsUpdate("libpjsip_vr.so", "1.0.0.41"), c.replaced);
        MMain::PrepareDlls();
        EXPECT_EQ(ReadAll(lib), c.replaced ? resource : before);
        // Written whole through a temporary file: nothing else is left behind.
        EXPECT_EQ(entries(), QStringList{"libpjsip_vr.so"});
        if (c.replaced) {
            EXPECT_TRUE(QFileInfo(lib).isExecutable());
        }
    }
}

TEST_F(RuntimeFiles, MissingResourceLeavesTheFolderAsItWas) {
    const QByteArray resource = MMain::LoadResource("CUSTOM", "LIBPJSIP_VR.SO");
    // The bytes read above are the way back: the last line of this test registers them again,
    // since later tests load this resource.
    MMain::UnregisterResource("CUSTOM", "LIBPJSIP_VR.SO");
    // Version .40 calls for a refresh, so the write is really attempted and fails. The old file
    // must survive that.
    Write(inFolder("libpjsip_vr.so"), Fixture("libvfix_1_0_0_40.so"));
    EXPECT_NO_THROW(MMain::PrepareDlls());
    EXPECT_EQ(ReadAll(inFolder("libpjsip_vr.so")), Fixture("libvfix_1_0_0_40.so"));
    // Called directly, the extraction passes its error on, whereas PrepareDlls keeps it to itself.
    EXPECT_THROW(MMain::ExtractResourceFile("libpjsip_vr.so"), MMain::ResourceError);
    EXPECT_EQ(entries(), QStringList{"libpjsip_vr.so"});
    // The SIP library's failure does not keep the voice-box files from their copy.
    Write(inFolder("driver/libqnviccub.so"), "driver box");
    // Neither file is in the program folder yet, so the copy is due.
    Write(inFolder("driver/libbridge.so"), "driver companion");
    EXPECT_NO_THROW(MMain::PrepareDlls());
    EXPECT_EQ(ReadAll(inFolder("libqnviccub.so")), "driver box");
    EXPECT_EQ(ReadAll(inFolder("libbridge.so")), "driver companion");
    MMain::RegisterResource("CUSTOM", "LIBPJSIP_VR.SO", resource);
}

TEST_F(RuntimeFiles, ExtractResourceFileTargets) {
    MMain::RegisterResource("CUSTOM", "TOOL.BIN", "tool bytes");
    // A file name goes to the program folder; its name is found upper-cased.
    MMain::ExtractResourceFile("tool.bin");
    EXPECT_EQ(ReadAll(inFolder("tool.bin")), "tool bytes");
    // An absolute path is the target itself; an existing file is replaced.
    QTemporaryDir other;
    // The old content is longer than the ten new bytes; a file overwritten without being cut would
    // keep a tail of it.
    Write(other.filePath("Tool.Bin"), "old and longer content");
    MMain::ExtractResourceFile(other.filePath("Tool.Bin"));
    EXPECT_EQ(ReadAll(other.filePath("Tool.Bin")), "tool bytes");
    // A folder in the way, or a folder that does not exist, is an error for the caller.
    QDir().mkpath(inFolder("sub/tool.bin"));
    // Here a folder bears the target's name; in the next line the parent folder is absent.
    EXPECT_THROW(MMain::ExtractResourceFile(inFolder("sub/tool.bin")), MMain::ResourceError);
    EXPECT_THROW(MMain::ExtractResourceFile(inFolder("nowhere/tool.bin")), MMain::ResourceError);
    MMain::UnregisterResource("CUSTOM", "TOOL.BIN");
}

TEST_F(RuntimeFiles, VoiceBoxFilesComeFromTheDriverFolder) {
    struct Case {
        const char* what;
        bool box, companion, driver;
        bool copied;
    };
    // One missing file is enough to have both copied, and the one present is overwritten, so the
    // pair stays of one origin. With both present the driver folder is left alone.
    const Case cases[] = {
        {"box present, companion missing", true, false, true, true},
        {"companion present, box missing", false, true, true, true},
        {"both missing", false, false, true, true},
        {"both present", true, true, true, false},
        {"both missing, no driver folder", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so files copied in one do not count as present in the next.
        QTemporaryDir folder;
        plat::SetProgramFolderForTests(folder.path());
        // The SIP library is in place, so only the voice-box files are looked at.
        Write(folder.filePath("libpjsip_vr.so"), Fixture("libvfix_1_0_0_41.so"));
        if (c.box) Write(folder.filePath("libqnviccub.so"), "old box");
        if (c.companion) Write(folder.filePath("libbridge.so"), "old companion");
        if (c.driver) {
            Write(folder.filePath("driver/libqnviccub.so"), "driver box");
            Write(folder.filePath("driver/libbridge.so"), "driver companion");
        }
        MMain::PrepareDlls();
        if (c.copied) {
            EXPECT_EQ(ReadAll(folder.filePath("libqnviccub.so")), "driver box");
            EXPECT_EQ(ReadAll(folder.filePath("libbridge.so")), "driver companion");
        } else {
            // Without a driver folder there is nothing to copy, and PrepareDlls returns without an
            // exception.
            EXPECT_EQ(ReadAll(folder.filePath("libqnviccub.so")), c.box ? "old box" : "<missing>");
            EXPECT_EQ(ReadAll(folder.filePath("libbridge.so")), c.companion ? "old companion" : "<missing>");
        }
        EXPECT_EQ(ReadAll(folder.filePath("libpjsip_vr.so")), Fixture("libvfix_1_0_0_41.so"));
    }
}

// A library already in the folder is not extracted. The call therefore fails on the first missing
// one, then on the second, and returns true once both files exist, whatever they contain.
TEST_F(RuntimeFiles, InstallRuntimeDllsHasNoResourcesToWrite) {
    EXPECT_THROW(MMain::InstallRuntimeDlls(), MMain::ResourceError);
    Write(inFolder(MMain::kUnzipLibraryFile), "unzip");
    EXPECT_THROW(MMain::InstallRuntimeDlls(), MMain::ResourceError);
    Write(inFolder(MMain::kSkinLibraryFile), "skin");
    EXPECT_TRUE(MMain::InstallRuntimeDlls());
}

}  // namespace
