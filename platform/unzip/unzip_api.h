// The single-entry unzip interface of the unzip library (libvbuzip10.so in
// the program folder, loaded by name): one call lists, tests or extracts an
// archive and reports through callbacks; a second call gives the version.
//
// Texts cross the interface in the system ANSI code page (CP936).
#pragma once

#include <cstdint>

extern "C" {

// Options of one run.
struct UzOptions {
    std::int32_t ExtractOnlyNewer;   // skip entries whose file on disk is as new or newer
    std::int32_t SpaceToUnderscore;  // blanks in names become "_"
    std::int32_t PromptToOverwrite;  // ask through the overwrite callback
    std::int32_t Quiet;              // 0 every message, 1 fewer, 2 none
    std::int32_t Reserved1;
    std::int32_t TestOnly;           // test the archive's entries, extract nothing
    std::int32_t ListOnly;           // report the entries through the list callback
    std::int32_t Reserved2;
    std::int32_t Reserved3;
    std::int32_t UseFolderNames;     // keep the entries' folders (else file names only)
    std::int32_t OverwriteAll;       // overwrite existing files without asking
    std::int32_t ConvertLfToCrLf;    // text entries get CR LF line ends
    std::int32_t Reserved4;
    std::int32_t CaseSensitive;      // names of the include and exclude lists match case
    std::int32_t Reserved5;
    const char* ZipFile;
    const char* ExtractFolder;       // empty: the current folder
};

// Message text (count bytes, not NUL-terminated); returns 0.
typedef int (*UzPrintFn)(const char* text, std::uint32_t count);
typedef void (*UzSoundFn)(void);
// An existing file would be overwritten. The reply: 100 keep it, 102
// overwrite, 103 overwrite this and every later one, 104 keep this and
// every later one.
typedef int (*UzReplaceFn)(char* fileName);
// A password for an encrypted entry: 0 with the password in `buffer` (at
// most size - 1 bytes and a NUL), 1 to skip the entry.
typedef int (*UzPasswordFn)(char* buffer, int size, const char* prompt, const char* entryName);
// One entry of a listing. `ratio` is the packed size as a percentage of
// the size; `crypt` has bit 0x40 set for an encrypted entry.
typedef void (*UzListFn)(std::uint32_t size, std::uint32_t packedSize, std::uint32_t ratio, std::uint32_t month,
                         std::uint32_t day, std::uint32_t year, std::uint32_t hour, std::uint32_t minute, char flag,
                         const char* entryName, const char* method, std::uint32_t crc, char crypt);
// Before each entry is extracted or tested: 1 stops the run.
typedef int (*UzServiceFn)(const char* entryName, std::uint32_t size);

struct UzCallbacks {
    UzPrintFn Print;
    UzSoundFn Sound;
    UzReplaceFn Replace;
    UzPasswordFn Password;
    UzListFn List;
    UzServiceFn Service;
    // Totals of the run, filled by the library.
    std::uint32_t TotalSizeComp;
    std::uint32_t TotalSize;
    std::uint32_t CompFactor;
    std::uint32_t NumMembers;
    std::uint32_t CommentLength;
};

// Results.
enum : int {
    UZ_OK = 0,
    UZ_WARN = 1,        // some entries were skipped or failed
    UZ_ERR = 2,         // the archive is damaged
    UZ_MEM = 4,
    UZ_NOZIP = 9,       // the archive cannot be opened or is no archive
    UZ_PARAM = 10,
    UZ_FIND = 11,       // no entry matched the include list
    UZ_DISK = 50,
    UZ_CANCEL = 80,     // stopped through the service callback
};

// Include and exclude lists: counts and arrays of names (shell wildcards
// "*", "?" and "[...]" match; an empty include list means every entry).
int Wiz_SingleEntryUnzip(int includeCount, char** includeNames, int excludeCount, char** excludeNames,
                         UzOptions* options, UzCallbacks* callbacks);

struct UzVersion {
    std::uint32_t structLength;  // 64
    std::uint32_t flag;          // bit 0: beta; bit 1: zlib used
    char betaLevel[10];
    char date[20];
    char zlibVersion[10];
    std::uint8_t unzip[4];       // the archive library's version
    std::uint8_t zipinfo[4];
    std::uint8_t os2dll[4];
    std::uint8_t windll[4];      // this interface's version
};

void UzpVersion2(UzVersion* version);

}  // extern "C"
