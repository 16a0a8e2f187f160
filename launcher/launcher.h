// The launcher of the client application: finds the newest installed
// version of the client and starts it, or asks the running client to show
// itself.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

namespace korvane {

// The program-wide texts, emptied when the program ends.
extern QString AppDataDir;     // the local application-data folder, without trailing "/"
extern QString ClientExePath;  // the launcher's folder, "/", the client's file name
extern QString LatestVersion;  // name of the newest version folder, empty when none

inline constexpr const char* kClientFileName = "ruvessa.exe";
// The client's fixed loopback HTTP port; the environment variable below
// moves it (tests pick a free port).
inline constexpr std::uint16_t kClientPort = 21258;
inline constexpr const char* kClientPortVariable = "KORVANE_CLIENT_PORT";
// How long the show request may take before it is given up.
inline constexpr int kShowRequestTimeoutMs = 5000;

// What a run depends on outside the program.
struct Options {
    QString clientFileName = QString::fromLatin1(kClientFileName);
    std::uint16_t clientPort = kClientPort;
    QString programFolder;  // the launcher's own folder, without trailing "/"
    QString appDataDir;     // empty when it cannot be found
    QString argument1;      // the first command-line argument
    int showTimeoutMs = kShowRequestTimeoutMs;
};

// The options of this process: its own folder, $XDG_DATA_HOME (else
// ~/.local/share), the first argument, the client port.
Options OptionsFromEnvironment(const QStringList& arguments);

// The local application-data folder without trailing "/" (empty when unknown).
QString LocalAppDataFolder();

// Delphi's StrToIntDef: a 32-bit integer (decimal, or hexadecimal after "$"
// or "0x"), else the default.
int StrToIntDef(const QString& text, int def);

// The name of the newest version folder inside the folder (the folder whose
// name is the largest non-negative integer; the first one listed among
// equals), or empty text.
QString GetLatestVersionFolder(const QString& folder);

// Whether any running process has that executable file name (ASCII letters
// compared without regard to case).
bool IsProcessRunning(const QString& fileName);

// The show request: POST "act=show" to http://127.0.0.1:<port>. Failures are
// ignored; gives up after timeoutMs. Needs a QCoreApplication.
void ShowRequest(std::uint16_t port, int timeoutMs);

// The program body; needs a QCoreApplication. Returns the exit code (0).
int RunLauncher(const Options& options);

}  // namespace korvane
