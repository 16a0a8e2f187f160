/*
 * Builds a tree of Dictionary, Collection and Value objects from lenient JSON by recursive
 * descent. A Reader walks one position through the text: Top picks object or array, and
 * ParseObject and ParseArray loop over their members through ParseValue, which calls them again
 * for nested ones. A malformed spot adds a message or sets failNumber_, and the container being
 * read returns what it has. ParseJson uses a new Reader for each text and moves its messages to
 * the module's error text, so GetJsonErrors must be called before the next parse.
 */
#include "service/foundation/json.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>

namespace JSON {
namespace {

using rt::Value;

QString g_errors;  // the module's error text

constexpr qsizetype kQuoteMax = 100;  // longest quoted part of a message
const QString kCrLf = QStringLiteral("\r\n");

// Only marks where a number's run ends, not whether it is valid: "1-2" is gathered whole and left
// to Decimal::TryParse to judge.
bool IsNumberChar(char16_t c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// Characters a key drops wherever they stand.
bool IsKeyDrop(char16_t c) { return c == '\r' || c == '\n' || c == '\t' || c == ' '; }

int HexDigit(char16_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Recently read short texts (keys and short values), shared between the
// trees: the same keys come back in line after line, and a shared text
// costs no allocation. Direct-mapped and bounded; texts are immutable.
class TextCache {
public:
    static constexpr qsizetype kMaxLength = 24;

    // The slot is picked by an FNV-1a hash over the 16-bit characters. Length and content are
    // compared in full, so a hash collision costs a new allocation but cannot return a wrong text.
    // Overwriting a slot leaves texts handed out earlier intact, since each QString keeps its own
    // share of the data.
    QString Get(const char16_t* p, qsizetype n) {
        if (n == 0) return QString();
        if (n > kMaxLength) return QString(reinterpret_cast<const QChar*>(p), n);
        std::uint32_t h = 2166136261u;
        for (qsizetype k = 0; k < n; ++k) h = (h ^ p[k]) * 16777619u;
        // The mask works as a remainder only while kSlots is a power of two: 1024 - 1 keeps the
        // low ten bits.
        QString& slot = slots_[h & (kSlots - 1)];
        if (slot.size() != n || std::memcmp(slot.constData(), p, static_cast<size_t>(n) * 2) != 0)
            slot = QString(reinterpret_cast<const QChar*>(p), n);
        return slot;
    }

private:
    static constexpr size_t kSlots = 1024;
    QString slots_[kSlots];
};

// One cache for each thread, so Get needs no lock.
thread_local TextCache t_texts;

class Reader {
public:
    // Only a pointer into the text is kept, so the text must outlive the Reader and stay
    // unchanged.
    explicit Reader(const QString& text)
        : p_(reinterpret_cast<const char16_t*>(text.constData())), n_(text.size()) {}

    // The outermost container counts as level 1. Reading stops at its closing bracket, and text
    // after that is not looked at: "{} x" gives an empty object and no message.
    rt::ObjectRef Top() {
        SkipBlanks();
        if (i_ < n_ && p_[i_] == u'{') {
            depth_ = 1;
            return ParseObject();
        }
        if (i_ < n_ && p_[i_] == u'[') {
            depth_ = 1;
            return ParseArray();
        }
        errors_ = QStringLiteral("Invalid JSON");
        return nullptr;
    }

    QString errors_;

private:
    // ---- message parts: views of the text, copied only into the message
    // The reading position (from 1) in digits, in a buffer the next call
    // writes again: a deep text can give a message on every level.
    QStringView Pos() {
        // Digits are written backwards from the end of the buffer: for i_ = 41 first "2", then
        // "4", giving "42". A 64-bit position has at most 19 digits, so 20 characters are enough.
        char16_t* const end = std::end(pos_);
        char16_t* p = end;
        for (qsizetype v = i_ + 1; v > 0; v /= 10) *--p = static_cast<char16_t>(u'0' + v % 10);
        return QStringView(p, end - p);
    }
    QStringView Mid(qsizetype from, qsizetype count) const {
        if (from >= n_) return {};
        return QStringView(p_ + from, std::min(count, n_ - from));
    }
    QStringView Rest() const { return Mid(i_, kQuoteMax); }
    QStringView Last20() const {
        const qsizetype k = std::min<qsizetype>(20, n_);
        return QStringView(p_ + n_ - k, k);
    }
    static QStringView Cap(const QString& s) { return QStringView(s).left(kQuoteMax); }
    // Adds one message, its parts in order, to the error text.
    template <class... Parts>
    void Say(const Parts&... parts) {
        (Put(parts), ...);
        errors_ += kCrLf;
    }
    // A literal part's length is known: no scan for its end.
    template <size_t N>
    void Put(const char16_t (&literal)[N]) { errors_ += QStringView(literal, N - 1); }
    void Put(QStringView part) { errors_ += part; }

    // Blanks and comments, by the three flags of the comment reader.
    void SkipBlanks() {
        // A character that is no blank and no comment mark leaves the reading
        // where it is: the usual case, told by one look at a bit mask.
        constexpr std::uint64_t kSkipped = 1ull << '\t' | 1ull << '\n' | 1ull << '\r' | 1ull << ' ' | 1ull << '(' |
                                           1ull << ')' | 1ull << '*' | 1ull << '/';
        // The test against 64 comes first because shifting a 64-bit mask by 64 or more is
        // undefined. A letter such as "a" (97) returns there; a double quote (34) returns because
        // its bit is clear.
        if (i_ < n_ && (p_[i_] >= 64 || !(kSkipped >> p_[i_] & 1))) return;
        // commentStart means that a mark was seen which may open or close a comment, inComment
        // lets ordinary characters be skipped, and longComment makes the comment outlast line
        // ends. In "// x" the first slash sets commentStart, the second turns it into inComment,
        // "x" is passed over, and the line end clears both.
        bool commentStart = false, inComment = false, longComment = false;
        while (i_ < n_) {
            const char16_t c = p_[i_];
            switch (c) {
            case '\r':
            case '\n':
                if (!longComment) commentStart = inComment = false;
                break;
            case '\t':
            case ' ':
            case '(':
            case ')': break;
            case '/':
                if (!longComment) {
                    if (commentStart) {
                        commentStart = false;
                        inComment = true;
                    } else {
                        commentStart = true;
                        inComment = false;
                        longComment = false;
                    }
                } else if (commentStart) {
                    commentStart = inComment = longComment = false;
                }
                break;
            case '*':
                if (commentStart) {
                    commentStart = false;
                    inComment = true;
                    longComment = true;
                } else {
                    commentStart = true;
                }
                break;
            default:
                // Outside a comment the first ordinary character ends the skipping, and the
                // position stays on it for the caller.
                if (!inComment) return;
            }
            ++i_;
        }
    }

    std::shared_ptr<Dictionary> ParseObject() {
        auto dict = std::make_shared<Dictionary>();
        SkipBlanks();
        if (i_ >= n_ || p_[i_] != u'{') {
            Say(u"Invalid Object at position ", Pos(), u" : ", Rest());
            return dict;
        }
        ++i_;
        // Each round reads one member. A comma is skipped when present but not demanded, so {a:1
        // b:2} gives two members.
        for (;;) {
            // Needed on the outer levels: after the depth limit their ParseValue still returns
            // true with the partial child, which is stored before this test ends them one by one.
            if (aborted_) return dict;
            SkipBlanks();
            if (i_ < n_ && p_[i_] == u'}') {
                ++i_;
                return dict;
            }
            if (i_ < n_ && p_[i_] == u',') {
                ++i_;
                SkipBlanks();
            } else if (i_ >= n_) {
                Say(u"Missing '}': ", Last20());
                return dict;
            }
            QString key = ParseKey();
            Value v;
            // A failed value ends this object with its earlier members kept. The level above goes
            // on from the same position, so one bad value can lead to further messages. After the
            // depth limit the message has already been given.
            if (!ParseValue(v, false)) {
                if (!aborted_) Say(rt::ErrorDescription(failNumber_), u": ", Cap(key));
                return dict;
            }
            if (!dict->AddText(key, std::move(v))) {
                Say(rt::ErrorDescription(rt::ErrDuplicateKey), u": ", Cap(key));
                return dict;
            }
        }
    }

    std::shared_ptr<rt::Collection> ParseArray() {
        auto list = std::make_shared<rt::Collection>();
        SkipBlanks();
        if (i_ >= n_ || p_[i_] != u'[') {
            Say(u"Invalid Array at position ", Pos(), u" : ", Mid(i_, 20));
            return list;
        }
        ++i_;
        // Works as in ParseObject, commas being optional here too: [1 2 3] has three elements.
        for (;;) {
            if (aborted_) return list;
            SkipBlanks();
            if (i_ < n_ && p_[i_] == u']') {
                ++i_;
                return list;
            }
            if (i_ < n_ && p_[i_] == u',') {
                ++i_;
                SkipBlanks();
            } else if (i_ >= n_) {
                Say(u"Missing ']': ", Last20());
                return list;
            }
            Value v;
            if (!ParseValue(v, true)) {
                // The quoted text starts at the current position: on a bad literal itself, but
                // behind a bad number, whose characters ParseNumber has already passed.
                if (!aborted_) Say(rt::ErrorDescription(failNumber_), u": ", Mid(i_, 20));
                return list;
            }
            list->Append(std::move(v));
        }
    }

    // False when the value failed (failNumber_ holds the error) or was
    // deeper than the limit (aborted_: every level then ends at once,
    // keeping what it has read).
    bool ParseValue(Value& out, bool inArray) {
        SkipBlanks();
        // At the end of the text ParseNumber delivers a default Value and succeeds; the container
        // then reports its missing bracket.
        if (i_ >= n_) return ParseNumber(out);
        switch (p_[i_]) {
        case '{':
        case '[': {
            // depth_ counts the containers now open, so with 512 open the next one is refused. The
            // limit bounds the recursion and with it the stack used.
            if (depth_ >= kMaxDepth) {
                Say(u"Nesting deeper than ", QString::number(kMaxDepth), u" levels at position ", Pos());
                aborted_ = true;
                return false;
            }
            ++depth_;
            if (p_[i_] == u'{') out = Value(ParseObject());
            else out = Value(ParseArray());
            --depth_;
            return true;  // after the depth limit: what was read, and the reading ends
        }
        case '"':
        case '\'': out = Value(ParseString()); return true;
        case 't':
        case 'f':
            // In an object a bad literal is stored as False and reading goes on, which does end:
            // the next ParseKey consumes the same characters and so moves the position.
            if (ParseBoolean(out) || !inArray) return true;
            // In an array a bad literal fails its element, as a bad number does:
            // the position has not moved, so reading on would never end.
            failNumber_ = rt::ErrTypeMismatch;
            return false;
        case 'n':
            if (ParseNull(out) || !inArray) return true;
            failNumber_ = rt::ErrTypeMismatch;
            return false;
        default: return ParseNumber(out);
        }
    }

    // Only the quote that opened the string closes it, so "it's" keeps its apostrophe. A string
    // without a backslash is taken in one piece through the text cache; otherwise it is built up
    // from runs and decoded escapes.
    QString ParseString() {
        const char16_t quote = p_[i_++];
        qsizetype start = i_;
        while (i_ < n_ && p_[i_] != quote && p_[i_] != u'\\') ++i_;
        // A string that is never closed takes the whole rest of the text, and the container then
        // finds itself at the end.
        if (i_ >= n_) return QString(reinterpret_cast<const QChar*>(p_ + start), n_ - start);
        if (p_[i_] == quote) {
            QString s = t_texts.Get(p_ + start, i_ - start);
            ++i_;
            return s;
        }
        QString out;
        out.reserve(i_ - start + 16);
        out.append(reinterpret_cast<const QChar*>(p_ + start), i_ - start);
        while (i_ < n_) {
            const char16_t c = p_[i_];
            if (c == u'\\') {
                // A backslash as the very last character is dropped.
                if (++i_ >= n_) break;
                switch (p_[i_]) {
                case '"':
                case '\\':
                case '/':
                case '\'': out += QChar(p_[i_++]); break;
                case 'b': out += QChar(8); ++i_; break;
                case 'f': out += QChar(12); ++i_; break;
                case 'n': out += QChar(10); ++i_; break;
                case 'r': out += QChar(13); ++i_; break;
                case 't': out += QChar(9); ++i_; break;
                case 'u': {
                    ++i_;
                    unsigned code = 0;
                    for (qsizetype k = 0; k < 4 && i_ + k < n_; ++k) {
                        const int d = HexDigit(p_[i_ + k]);
                        if (d < 0) break;
                        code = code * 16 + static_cast<unsigned>(d);
                    }
                    out += QChar(static_cast<char16_t>(code));
                    // This may step past the end of the text, which is why loops test i_ < n_ and
                    // not i_ != n_.
                    i_ += 4;
                    break;
                }
                default: break;  // the character is read next as an ordinary one
                }
            } else if (c == quote) {
                ++i_;
                return out;
            } else {
                start = i_;
                while (i_ < n_ && p_[i_] != quote && p_[i_] != u'\\') ++i_;
                out.append(reinterpret_cast<const QChar*>(p_ + start), i_ - start);
            }
        }
        return out;
    }

    // Also receives values whose first character fits no other kind. Success moves the position
    // behind the run, and so does failure.
    bool ParseNumber(Value& out) {
        SkipBlanks();
        const qsizetype start = i_;
        while (i_ < n_ && IsNumberChar(p_[i_])) ++i_;
        // A complete container has at least its bracket after the number, so the text was cut
        // here. {"a":12 therefore stores a default Value under "a" instead of a possibly shortened
        // 12.
        if (i_ >= n_) {
            out = Value();  // a number that runs to the end of the text
            return true;
        }
        rt::Decimal d;
        // TryParse returns zero on success, else an error number, which the container turns into
        // its message.
        if (int err = rt::Decimal::TryParse(QStringView(p_ + start, i_ - start), d)) {
            failNumber_ = err;
            return false;
        }
        out = Value(d);
        return true;
    }

    // Tests a prefix only: what follows the word is left for the next read. The length check keeps
    // the comparison inside the text.
    bool Matches(const char16_t* word, qsizetype len) const {
        if (n_ - i_ < len) return false;
        for (qsizetype k = 0; k < len; ++k)
            if (p_[i_ + k] != word[k]) return false;
        return true;
    }

    bool ParseBoolean(Value& out) {
        SkipBlanks();
        if (Matches(u"true", 4)) {
            out = Value(true);
            i_ += 4;
            return true;
        }
        if (Matches(u"false", 5)) {
            out = Value(false);
            i_ += 5;
            return true;
        }
        Say(u"Invalid Boolean at position ", Pos(), u" : ", Rest());
        out = Value(false);
        return false;
    }

    // On failure the result is a default Value, not Null, and the position stays where it was.
    bool ParseNull(Value& out) {
        SkipBlanks();
        if (Matches(u"null", 4)) {
            out = Value::Null();
            i_ += 4;
            return true;
        }
        Say(u"Invalid null value at position ", Pos(), u" : ", Rest());
        out = Value();
        return false;
    }

    // Only records the message. The key is still used, and its value is read from the current
    // position.
    void InvalidKey(const QString& key) {
        Say(u"Invalid Key at position ", Pos(), u" : ", Cap(key));
    }

    // Tries a single scan first and falls back to a slower loop when the key holds blanks, line
    // breaks or the other quote, or is not ended as expected. The scan leaves i_ alone until it
    // succeeds, so the loop starts again from the key's first character.
    QString ParseKey() {
        SkipBlanks();
        if (i_ < n_) {
            // The usual forms, "key": 'key': and key:, read in one scan.
            const char16_t c = p_[i_];
            if (c == u'"' || c == u'\'') {
                const char16_t other = c == u'"' ? u'\'' : u'"';
                qsizetype j = i_ + 1;
                while (j < n_ && p_[j] != c && p_[j] != other && !IsKeyDrop(p_[j])) ++j;
                if (j < n_ && p_[j] == c) {
                    QString key = t_texts.Get(p_ + i_ + 1, j - i_ - 1);
                    i_ = j + 1;
                    SkipBlanks();
                    // With the colon missing, {"a" 1} gives a message and still stores 1 under
                    // "a".
                    if (i_ >= n_ || p_[i_] != u':') InvalidKey(key);
                    else ++i_;
                    return key;
                }
            } else {
                qsizetype j = i_;
                while (j < n_ && p_[j] != u':' && p_[j] != u'"' && p_[j] != u'\'' && !IsKeyDrop(p_[j])) ++j;
                if (j < n_ && p_[j] == u':') {
                    QString key = t_texts.Get(p_ + i_, j - i_);
                    i_ = j + 1;
                    return key;
                }
            }
        }
        // Quotes toggle their flag and are left out, and blanks are dropped even inside quotes:
        // "first name": becomes firstname. A colon ends the key only outside quotes, so "a b:c":
        // becomes ab:c.
        bool dquote = false, squote = false;
        QString key;
        while (i_ < n_) {
            const char16_t c = p_[i_];
            if (c == u'"' || c == u'\'') {
                bool& flag = c == u'"' ? dquote : squote;
                flag = !flag;
                ++i_;
                // A closing quote must be followed by a colon. When it is, the next round consumes
                // the colon and ends the key.
                if (!flag) {
                    SkipBlanks();
                    if (i_ >= n_ || p_[i_] != u':') {
                        InvalidKey(key);
                        break;
                    }
                }
            } else if (c == u':') {
                ++i_;
                if (!dquote && !squote) break;
                key += QChar(c);
            } else {
                if (!IsKeyDrop(c)) key += QChar(c);
                ++i_;
            }
        }
        return key;
    }

    const char16_t* p_;
    qsizetype n_;
    char16_t pos_[20];
    qsizetype i_ = 0;
    int depth_ = 0;
    bool aborted_ = false;
    // Meaningful only right after ParseValue returned false without aborted_ being set.
    int failNumber_ = 0;
};

}  // namespace

rt::ObjectRef ParseJson(const QString& text) {
    g_errors.clear();
    Reader reader(text);
    rt::ObjectRef result;
    // When one of these exceptions is caught the result stays null, even if part of the tree was
    // read, and its message comes after those already collected.
    try {
        result = reader.Top();
    } catch (const rt::VbError& e) {
        reader.errors_ += e.Description() + kCrLf;
    } catch (const std::bad_alloc&) {
        reader.errors_ += rt::ErrorDescription(rt::ErrOutOfMemory) + kCrLf;
    }
    g_errors = std::move(reader.errors_);
    return result;
}

QString GetJsonErrors() { return g_errors; }

}  // namespace JSON
