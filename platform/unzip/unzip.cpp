// The unzip library on libzip: lists, tests and extracts archives for the
// single-entry interface.
#include <fcntl.h>
#include <fnmatch.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <string>
#include <vector>

#include "platform/unzip/unzip_api.h"

namespace {

// Converts in rounds through a fixed buffer, appending what each round produced before looking at
// the error, so a full buffer (E2BIG) just starts another round. When iconv has no such converter
// the input comes back unchanged.
std::string convert(const std::string& in, const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return in;
    std::string out;
    std::vector<char> buf(in.size() * 4 + 16);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    while (srcLeft > 0) {
        char* dst = buf.data();
        size_t dstLeft = buf.size();
        size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        out.append(buf.data(), static_cast<size_t>(dst - buf.data()));
        if (r == static_cast<size_t>(-1)) {
            if (errno == E2BIG) continue;
            // A character the other side cannot hold becomes "?".
            out += '?';
            // Only one byte is stepped over, so a rejected three-byte UTF-8 character gives one
            // mark for each of its bytes before conversion picks up at the next character.
            ++src;
            --srcLeft;
        }
    }
    iconv_close(cd);
    return out;
}

std::string toAnsi(const std::string& utf8) { return convert(utf8, "CP936", "UTF-8"); }
// A null pointer counts as an empty string, so option fields can be passed here without a check.
std::string fromAnsi(const char* ansi) { return ansi ? convert(ansi, "UTF-8", "CP936") : std::string(); }

// State of one call, handed to the helpers: the result so far and the user's "all" answers, which
// hold for the remaining entries of the archive.
struct Run {
    UzOptions* o;
    UzCallbacks* cb;
    int result = UZ_OK;
    bool overwriteAll = false;
    bool keepAll = false;

    // Text is printed when Quiet is not above its level: with Quiet 1, progress lines (level 0)
    // are dropped while warnings and errors (level 1) still appear.
    void Message(const std::string& utf8, int level = 0) {
        if (!cb || !cb->Print || o->Quiet > level) return;
        std::string text = toAnsi(utf8);
        cb->Print(text.data(), static_cast<std::uint32_t>(text.size()));
    }
    void Warn(const std::string& utf8) {
        // A warning only replaces success, so an error recorded for an earlier entry is not
        // weakened.
        if (result == UZ_OK) result = UZ_WARN;
        Message(utf8, 1);
    }
};

bool matches(const std::vector<std::string>& patterns, const std::string& name, bool caseSensitive) {
    for (const std::string& p : patterns) {
        // The plain comparison comes first so that a name with pattern characters matches itself:
        // as a pattern, "a[1].txt" would only match "a1.txt".
        if (caseSensitive ? p == name : strcasecmp(p.c_str(), name.c_str()) == 0) return true;
        // FNM_PATHNAME is not given, so "*" also crosses slashes and "*.txt" matches "docs/a.txt".
        if (fnmatch(p.c_str(), name.c_str(), caseSensitive ? 0 : FNM_CASEFOLD) == 0) return true;
    }
    return false;
}

// Null and empty items are left out. A null list or a zero count gives an empty vector, which the
// caller takes as no include filter or nothing excluded.
std::vector<std::string> names(int count, char** list) {
    std::vector<std::string> out;
    for (int i = 0; list && i < count; ++i)
        if (list[i] && *list[i]) out.push_back(fromAnsi(list[i]));
    return out;
}

const char* methodName(std::uint16_t m) {
    switch (m) {
        case ZIP_CM_STORE: return "Stored";
        case ZIP_CM_DEFLATE: return "Deflated";
        case ZIP_CM_DEFLATE64: return "Deflate64";
        case ZIP_CM_BZIP2: return "BZip2";
        case ZIP_CM_LZMA: return "LZMA";
        case ZIP_CM_XZ: return "XZ";
        default: return "Unknown";
    }
}

// The path an entry is written to below the folder, or empty when the name
// would leave the folder (an absolute path or a ".." part).
std::string safeRelative(const std::string& name, bool folders, bool spaceToUnderscore) {
    // Backslashes are turned into slashes before the parts are checked, so "..\x" is refused like
    // "../x". Leading slashes are dropped rather than refused: "/a/b" becomes "a/b" below the
    // folder.
    std::string n = name;
    for (char& c : n)
        if (c == '\\') c = '/';
    while (!n.empty() && n[0] == '/') n.erase(0, 1);
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= n.size()) {
        size_t slash = n.find('/', start);
        std::string part = n.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Any ".." part refuses the whole name, even in "a/../b" which would stay inside. The
        // check runs before folders are stripped, so "../c.txt" is refused in that mode too.
        if (part == "..") return {};
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // Names made up only of slashes and "." parts end here, which also guarantees the last part
    // the next line keeps.
    if (parts.empty()) return {};
    // Without folder names only the last part remains: "a/b/c.txt" is written as "c.txt", so
    // entries from different folders can meet at one target.
    if (!folders) parts.erase(parts.begin(), parts.end() - 1);
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    if (spaceToUnderscore)
        for (char& c : out)
            if (c == ' ') c = '_';
    return out;
}

// Creates each folder that is followed by a slash, from the top down: "out/a/b.txt" makes "out"
// and "out/a". The part after the last slash is not created, so a caller wanting the whole path as
// a folder appends a slash.
bool makeFolders(const std::string& path) {
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Judged by the first 4096 bytes alone: a zero byte there means binary. Empty data counts as text.
bool looksLikeText(const std::string& data) {
    size_t n = std::min<size_t>(data.size(), 4096);
    for (size_t i = 0; i < n; ++i)
        if (data[i] == '\0') return false;
    return true;
}

// Reads an entry whole; asks for a password when it is encrypted.
// 0 read, 1 skipped (no password), 2 failed.
int readEntry(Run& run, zip_t* za, zip_uint64_t index, const zip_stat_t& st, const std::string& name, std::string& data) {
    // The encryption field is only meaningful when libzip has set its bit in valid.
    bool encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
    // Only encrypted entries come round again, with a new password request each time; an
    // unencrypted one returns on the first pass.
    for (int attempt = 0; attempt < 3; ++attempt) {
        zip_file_t* zf = nullptr;
        if (encrypted) {
            if (!run.cb || !run.cb->Password) return 1;
            char buffer[256] = {};
            std::string ansiName = toAnsi(name);
            if (run.cb->Password(buffer, sizeof buffer, "Enter password for: ", ansiName.c_str()) != 0) return 1;
            // Ends the password inside the buffer even if the callback filled all 256 bytes.
            buffer[sizeof buffer - 1] = 0;
            zf = zip_fopen_index_encrypted(za, index, 0, fromAnsi(buffer).c_str());
        } else {
            zf = zip_fopen_index(za, index, 0);
        }
        if (!zf) {
            // For an encrypted entry a failed open uses up one attempt and asks again.
            if (encrypted) continue;
            return 2;
        }
        // Drops bytes that an earlier attempt with another password may have read.
        data.clear();
        char buf[65536];
        zip_int64_t n;
        while ((n = zip_fread(zf, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
        zip_error_t* err = zip_file_get_error(zf);
        bool failed = n < 0 || (err && zip_error_code_zip(err) != ZIP_ER_OK);
        bool wrongPassword = err && zip_error_code_zip(err) == ZIP_ER_WRONGPASSWD;
        zip_fclose(zf);
        if (!failed) return 0;
        if (encrypted && wrongPassword) continue;
        return 2;
    }
    // Three failed attempts are reported like a missing password, so the caller warns and goes on
    // instead of counting bad data.
    return 1;
}

bool writeFile(const std::string& path, const std::string& data, time_t mtime) {
    // The data goes to a temporary file beside the target and is renamed over it, so an existing
    // file is replaced only once the new one is fully written. Being in the same folder keeps the
    // rename within one file system.
    std::string temp = path + ".uztmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t w = ::write(fd, data.data() + done, data.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        // write may take only part of the data; the loop continues from where it stopped.
        done += static_cast<size_t>(w);
    }
    // close can report a write error that came late, so it is checked before the rename.
    if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // The times are set last, and a failure to set them does not fail the extraction.
    utimbuf times{mtime, mtime};
    ::utime(path.c_str(), &times);
    return true;
}

}  // namespace

// Makes one pass over the archive, and each entry that passes the filters is listed, tested or
// extracted, in that order of precedence. A problem with one entry is noted in run.result and the
// loop goes on; only a missing options record, an archive that cannot be opened or a cancel ends
// the call early.
extern "C" __attribute__((visibility("default"))) int Wiz_SingleEntryUnzip(int includeCount, char** includeNames,
                                                                          int excludeCount, char** excludeNames,
                                                                          UzOptions* options, UzCallbacks* callbacks) {
    if (!options) return UZ_PARAM;
    Run run{options, callbacks};
    if (callbacks) {
        // Cleared first so that an early return does not leave the totals of a previous call.
        callbacks->TotalSizeComp = callbacks->TotalSize = callbacks->CompFactor = callbacks->NumMembers = 0;
        callbacks->CommentLength = 0;
    }
    std::string zipPath = fromAnsi(options->ZipFile);
    int error = 0;
    zip_t* za = zip_open(zipPath.c_str(), ZIP_RDONLY, &error);
    if (!za) {
        run.Message("cannot find or open " + zipPath + "\n");
        return UZ_NOZIP;
    }
    const std::vector<std::string> include = names(includeCount, includeNames);
    const std::vector<std::string> exclude = names(excludeCount, excludeNames);
    const bool caseSensitive = options->CaseSensitive != 0;
    std::string folder = fromAnsi(options->ExtractFolder);
    // No folder means the current one. Trailing slashes are then removed, but a lone "/" is kept.
    if (folder.empty()) folder = ".";
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();

    int comment = 0;
    zip_get_archive_comment(za, &comment, ZIP_FL_ENC_GUESS);
    zip_int64_t count = zip_get_num_entries(za, 0);
    std::uint64_t totalSize = 0, totalComp = 0;
    int matched = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS, &st) != 0 || !st.name) continue;
        std::string name = st.name;
        if (!include.empty() && !matches(include, name, caseSensitive)) continue;
        // Exclusion wins over inclusion when an entry matches both.
        if (matches(exclude, name, caseSensitive)) continue;
        // Counts entries that passed the filters, including those later skipped or failing.
        ++matched;
        totalSize += st.size;
        totalComp += st.comp_size;
        bool encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
        if (options->ListOnly) {
            if (!callbacks || !callbacks->List) continue;
            std::tm tm{};
            time_t mt = st.mtime;
            localtime_r(&mt, &tm);
            // Compressed size as a percentage of the original, rounded to nearest: 2 of 3 bytes
            // gives (200 + 1) / 3 = 67. An empty entry gives 0 instead of dividing by zero.
            std::uint32_t ratio = st.size ? static_cast<std::uint32_t>((st.comp_size * 100 + st.size / 2) / st.size) : 0;
            std::string ansiName = toAnsi(name);
            callbacks->List(static_cast<std::uint32_t>(st.size), static_cast<std::uint32_t>(st.comp_size), ratio,
                            static_cast<std::uint32_t>(tm.tm_mon + 1), static_cast<std::uint32_t>(tm.tm_mday),
                            static_cast<std::uint32_t>(tm.tm_year + 1900), static_cast<std::uint32_t>(tm.tm_hour),
                            static_cast<std::uint32_t>(tm.tm_min), ' ', ansiName.c_str(), methodName(st.comp_method),
                            st.crc, encrypted ? 'E' : ' ');
            continue;
        }
        if (callbacks && callbacks->Service) {
            std::string ansiName = toAnsi(name);
            // An answer of 1 stops the run before this entry is read. Files already extracted
            // stay, and the totals keep their zeros.
            if (callbacks->Service(ansiName.c_str(), static_cast<std::uint32_t>(st.size)) == 1) {
                zip_discard(za);
                return UZ_CANCEL;
            }
        }
        bool isFolder = !name.empty() && name.back() == '/';
        if (options->TestOnly) {
            if (isFolder) continue;
            std::string data;
            int r = readEntry(run, za, static_cast<zip_uint64_t>(i), st, name, data);
            if (r == 0) run.Message("    testing: " + name + "   OK\n");
            else if (r == 1) run.Warn("   skipping: " + name + "   no password\n");
            else {
                run.result = UZ_ERR;
                run.Message("    testing: " + name + "   bad CRC or data\n", 1);
            }
            continue;
        }
        std::string rel = safeRelative(name, options->UseFolderNames != 0, options->SpaceToUnderscore != 0);
        if (rel.empty()) {
            // With folder names off a folder entry would not be created anyway, so its refusal is
            // not worth a warning.
            if (!isFolder || options->UseFolderNames) run.Warn("   skipping: " + name + "   (unsafe path)\n");
            continue;
        }
        std::string target = folder + "/" + rel;
        if (isFolder) {
            if (!options->UseFolderNames) continue;
            // The added slash makes makeFolders create the last part as well.
            if (!makeFolders(target + "/")) run.Warn("   cannot create " + target + "\n");
            else run.Message("   creating: " + rel + "/\n");
            continue;
        }
        struct stat existing;
        // lstat looks at a link itself, so even one pointing nowhere counts as existing.
        if (::lstat(target.c_str(), &existing) == 0) {
            // Equal times count as not newer, so the file on disk is kept.
            if (options->ExtractOnlyNewer && existing.st_mtime >= st.mtime) continue;
            if (!options->OverwriteAll && !run.overwriteAll) {
                if (run.keepAll) continue;
                // Stays at this value when nobody can be asked, which leaves the file alone. Of
                // the replies, 102 replaces this file, 103 this and all later ones, 104 keeps this
                // and all later ones; any other keeps just this one.
                int reply = 100;
                if (options->PromptToOverwrite && callbacks && callbacks->Replace) {
                    std::string ansiTarget = toAnsi(target);
                    // Replace gets a writable, zero-terminated copy instead of the string's own
                    // storage.
                    std::vector<char> buf(ansiTarget.begin(), ansiTarget.end());
                    buf.push_back('\0');
                    reply = callbacks->Replace(buf.data());
                }
                if (reply == 103) run.overwriteAll = true;
                else if (reply == 104) {
                    run.keepAll = true;
                    continue;
                } else if (reply != 102) {
                    continue;
                }
            }
            if (S_ISLNK(existing.st_mode)) ::unlink(target.c_str());
        }
        if (!makeFolders(target)) {
            run.Warn("   cannot create the folder of " + target + "\n");
            continue;
        }
        std::string data;
        // The entry is read completely into memory before the target is written, so bad data or a
        // missing password does not overwrite an existing file's contents.
        int r = readEntry(run, za, static_cast<zip_uint64_t>(i), st, name, data);
        if (r == 1) {
            run.Warn("   skipping: " + name + "   no password\n");
            continue;
        }
        if (r == 2) {
            run.result = UZ_ERR;
            run.Message("  error:  invalid data of " + name + "\n", 1);
            continue;
        }
        if (options->ConvertLfToCrLf && looksLikeText(data)) {
            std::string converted;
            converted.reserve(data.size() + data.size() / 16);
            for (size_t k = 0; k < data.size(); ++k) {
                // Only a bare line feed gets a carriage return: "a\nb\r\n" becomes "a\r\nb\r\n",
                // and lines already ending in both are not doubled.
                if (data[k] == '\n' && (k == 0 || data[k - 1] != '\r')) converted += '\r';
                converted += data[k];
            }
            data.swap(converted);
        }
        if (!writeFile(target, data, st.mtime)) {
            run.result = UZ_DISK;
            run.Message("  error:  cannot write " + target + "\n", 1);
            continue;
        }
        run.Message((st.comp_method == ZIP_CM_STORE ? " extracting: " : "  inflating: ") + rel + "\n");
    }
    zip_discard(za);
    if (callbacks) {
        // Filled in only when the loop has run to its end, in list and test mode as well.
        callbacks->TotalSize = static_cast<std::uint32_t>(totalSize);
        callbacks->TotalSizeComp = static_cast<std::uint32_t>(totalComp);
        callbacks->CompFactor = totalSize ? static_cast<std::uint32_t>((totalComp * 100 + totalSize / 2) / totalSize) : 0;
        callbacks->NumMembers = static_cast<std::uint32_t>(matched);
        callbacks->CommentLength = static_cast<std::uint32_t>(comment);
    }
    // Reported only when names were asked for; an empty archive, or one whose entries were all
    // excluded, is a success without an include list.
    if (matched == 0 && !include.empty()) {
        run.Message("caution: filename not matched\n", 1);
        return run.result == UZ_OK ? UZ_FIND : run.result;
    }
    return run.result;
}

extern "C" __attribute__((visibility("default"))) void UzpVersion2(UzVersion* v) {
    if (!v) return;
    // With the record zeroed and each copy limited to one byte less than its field, both strings
    // stay zero-terminated.
    std::memset(v, 0, sizeof *v);
    v->structLength = sizeof *v;
    v->flag = 2;
    std::strncpy(v->date, __DATE__, sizeof v->date - 1);
    const char* lib = zip_libzip_version();
    std::strncpy(v->zlibVersion, lib ? lib : "", sizeof v->zlibVersion - 1);
    unsigned major = 0, minor = 0, patch = 0;
    // Parts that cannot be read keep their 0; "1.10.1" gives 1, 10 and 1. The same numbers serve
    // as the unzip and zipinfo versions.
    if (lib) std::sscanf(lib, "%u.%u.%u", &major, &minor, &patch);
    v->unzip[0] = static_cast<std::uint8_t>(major);
    v->unzip[1] = static_cast<std::uint8_t>(minor);
    v->unzip[2] = static_cast<std::uint8_t>(patch);
    v->zipinfo[0] = v->unzip[0];
    v->zipinfo[1] = v->unzip[1];
    v->zipinfo[2] = v->unzip[2];
    v->windll[0] = 1;
    v->windll[1] = 0;
    v->windll[2] = 0;
}
