#include "platform/speech/sim_common.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iconv.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace simspeech {

// ---- injection and call log -------------------------------------------------------

void Injector::Inject(const std::string& call, int nth, int code) {
    // A count below 1 is raised to 1, as Check decrements before comparing with zero. With 3, two
    // calls pass and the third fails.
    pending_[call].push_back({nth < 1 ? 1 : nth, code});
}

// Counts down each entry queued for this call, even after one has hit, so entries for calls 1 and
// 2 fail two calls in a row. When two fall due together, the one injected first gives the code and
// both are used up.
std::optional<int> Injector::Check(const std::string& call) {
    auto it = pending_.find(call);
    if (it == pending_.end()) return std::nullopt;
    std::optional<int> hit;
    for (auto p = it->second.begin(); p != it->second.end();) {
        if (--p->remaining == 0) {
            if (!hit) hit = p->code;
            // erase returns the following entry, so this branch must not advance p as well.
            p = it->second.erase(p);
        } else {
            ++p;
        }
    }
    return hit;
}

void Injector::Reset() { pending_.clear(); }

void CallLog::Add(const std::string& line) { lines_.push_back(line); }

const char* CallLog::Text() {
    // The text is built in a member so that the returned pointer outlives this function. Reset
    // clears only the lines, so text already handed out stays readable until the next Text.
    text_.clear();
    for (const std::string& l : lines_) text_ += l + '\n';
    return text_.c_str();
}

void CallLog::Reset() { lines_.clear(); }

// ---- transcript -------------------------------------------------------------------

namespace {

// A newline at the very end adds no extra line, but blank lines inside are kept: "a\r\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The transcript beside an audio file this process holds open.
std::string findTranscript() {
    // On Linux this folder holds one symbolic link for each descriptor the process has open.
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return {};
    std::string found;
    int bestFd = INT_MAX;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        char target[PATH_MAX];
        // readlink writes no terminator; the byte held back here is where the NUL goes below.
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        std::string path(target);
        // Pipes and sockets read as names such as "pipe:[123]", without a leading slash, and have
        // no file beside them.
        if (path.empty() || path[0] != '/') continue;
        std::string candidate = path + ".txt";
        // The lowest descriptor wins when several have one: deterministic.
        if (fd < bestFd && isFile(candidate)) {
            bestFd = fd;
            found = candidate;
        }
    }
    ::closedir(d);
    return found;
}

}  // namespace

// A script outranks any file until ClearScript: Refresh returns at once while it is set, and
// Rewind goes back to its first line.
void Transcript::SetScript(const std::string& utf8) {
    scripted_ = true;
    lines_ = splitLines(utf8);
    cursor_ = 0;
    source_.clear();
}

void Transcript::ClearScript() {
    scripted_ = false;
    lines_.clear();
    cursor_ = 0;
    source_.clear();
}

void Transcript::Rewind() {
    cursor_ = 0;
    if (!scripted_) source_.clear();  // read the file again: it may have changed
}

void Transcript::Refresh() {
    if (scripted_) return;
    std::string file = findTranscript();
    // The file already loaded keeps its cursor, so another Refresh in the middle of a recognition
    // goes on with the next line instead of repeating the first.
    if (file == source_) return;
    source_ = file;
    lines_.clear();
    cursor_ = 0;
    if (file.empty()) return;
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    lines_ = splitLines(ss.str());
}

std::string Transcript::Next() {
    // Past the end the cursor stays put. A blank transcript line also returns empty, but uses up
    // its turn.
    if (cursor_ >= lines_.size()) return {};
    return lines_[cursor_++];
}

// ---- speech detector --------------------------------------------------------------

namespace {
// In raw 16-bit sample units; a frame must exceed it, so an RMS of exactly 300 is quiet.
constexpr double kSpeechRms = 300.0;
constexpr int kMinSpeechFrames = 3;
}  // namespace

void SpeechDetector::Start(int sampleRate, int gapMs) {
    rate_ = sampleRate > 0 ? sampleRate : 8000;
    gapMs_ = gapMs > 0 ? gapMs : 500;
    partial_.clear();
    inBurst_ = speechSeen_ = false;
    speechFrames_ = quietFrames_ = completed_ = 0;
}

// Speech frames add up across pauses shorter than the gap, while each one restarts the quiet
// count. With a gap of 500 ms, the 25th quiet frame in a row (25 * 20 = 500) ends the burst.
void SpeechDetector::frame(const std::int16_t* s, int n) {
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += static_cast<double>(s[i]) * s[i];
    bool speech = n > 0 && std::sqrt(sum / n) > kSpeechRms;
    if (speech) {
        speechSeen_ = true;
        inBurst_ = true;
        ++speechFrames_;
        quietFrames_ = 0;
        return;
    }
    if (!inBurst_) return;
    if (++quietFrames_ * 20 >= gapMs_) {
        // A burst with too little speech is closed as well, but not counted.
        if (speechFrames_ >= kMinSpeechFrames) ++completed_;
        inBurst_ = false;
        speechFrames_ = quietFrames_ = 0;
    }
}

// Samples are read low byte first. Those short of a frame wait in partial_ for the next call: at
// 8000 Hz a frame is 160 samples, so writes of 100 and 60 samples make one.
void SpeechDetector::Feed(const void* data, std::size_t bytes) {
    const int frameSamples = rate_ / 50;
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        partial_.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(p[i] | (p[i + 1] << 8))));
        if (static_cast<int>(partial_.size()) == frameSamples) {
            frame(partial_.data(), frameSamples);
            partial_.clear();
        }
    }
}

void SpeechDetector::Finish() {
    if (!partial_.empty()) {
        // The remainder is judged over its own length. If it closes the burst, inBurst_ is already
        // false below, so the burst is not counted twice.
        frame(partial_.data(), static_cast<int>(partial_.size()));
        partial_.clear();
    }
    if (inBurst_ && speechFrames_ >= kMinSpeechFrames) ++completed_;
    inBurst_ = false;
    speechFrames_ = quietFrames_ = 0;
}

int SpeechDetector::TakeCompleted() {
    int n = completed_;
    completed_ = 0;
    return n;
}

// ---- text ---------------------------------------------------------------------------

namespace {

std::string convert(const char* to, const char* from, const std::string& in) {
    iconv_t cd = iconv_open(to, from);
    // Without a converter for this pair the text goes back unconverted.
    if (cd == reinterpret_cast<iconv_t>(-1)) return in;
    std::string out;
    char* src = const_cast<char*>(in.data());
    std::size_t left = in.size();
    char buf[1024];
    while (left > 0) {
        char* dst = buf;
        std::size_t room = sizeof buf;
        std::size_t r = iconv(cd, &src, &left, &dst, &room);
        // Output made before an error is kept, so this comes before the result is examined.
        out.append(buf, static_cast<std::size_t>(dst - buf));
        if (r == static_cast<std::size_t>(-1)) {
            // Only the output buffer was full; iconv has already moved src and left past what it
            // converted.
            if (errno == E2BIG) continue;
            // One input byte is replaced and skipped at a time, so a bad sequence of several bytes
            // can leave several question marks.
            out += '?';
            ++src;
            --left;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}

}  // namespace

std::string Utf8ToGbk(const std::string& s) { return convert("CP936", "UTF-8", s); }
std::string GbkToUtf8(const std::string& s) { return convert("UTF-8", "CP936", s); }

std::size_t CopyGbk(const std::string& text, char* buffer, std::size_t size) {
    if (!buffer || size == 0) return 0;
    std::size_t n = 0;
    while (n < text.size()) {
        // A lead byte and its trail are taken together or not at all. With size 4 and two
        // double-byte characters, the second would need bytes 3 and 4 but only 3 are free beside
        // the NUL, so 2 bytes are copied.
        std::size_t step = (static_cast<unsigned char>(text[n]) >= 0x81 && n + 1 < text.size()) ? 2 : 1;
        if (n + step > size - 1) break;
        n += step;
    }
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return n;
}

std::string Trim(const std::string& s) {
    std::size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return {};
    std::size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

std::string Param(const std::string& params, const std::string& key) {
    std::stringstream in(params);
    std::string part;
    // The first matching key wins and only the first '=' splits, so "a=b=c" gives "b=c". A value
    // cannot hold a comma, and a missing key looks the same as an empty value.
    while (std::getline(in, part, ',')) {
        std::size_t eq = part.find('=');
        if (eq == std::string::npos) continue;
        if (Trim(part.substr(0, eq)) == key) return Trim(part.substr(eq + 1));
    }
    return {};
}

int Control(const char* command, Injector& injector, CallLog& log, Transcript& transcript) {
    std::string cmd = command ? command : "";
    std::string word = cmd.substr(0, cmd.find(' '));
    // Exactly one space is dropped, so a script keeps its further spaces and line breaks.
    std::string rest = cmd.size() > word.size() ? cmd.substr(word.size() + 1) : std::string();
    if (word == "reset") {
        injector.Reset();
        log.Reset();
        transcript.ClearScript();
        return 0;
    }
    if (word == "inject") {
        std::istringstream in(rest);
        std::string call;
        int nth = 0, code = 0;
        // All three fields must parse before anything is queued.
        if (!(in >> call >> nth >> code)) return -1;
        injector.Inject(call, nth, code);
        return 0;
    }
    if (word == "script") {
        // "script" without text still sets a script, an empty one: no file is looked for and
        // nothing is heard, unlike after "noscript".
        transcript.SetScript(rest);
        return 0;
    }
    if (word == "noscript") {
        transcript.ClearScript();
        return 0;
    }
    return -1;
}

}  // namespace simspeech
