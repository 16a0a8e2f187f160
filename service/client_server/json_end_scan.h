// JsonEndScan: follows a text a piece at a time and tells whether, as it
// stands, it can be one whole JSON object or array - blanks, at most one
// UTF-8 byte-order mark, an opening bracket, brackets balanced outside the
// strings (with their escapes), the closing bracket, and only blanks after
// it. What lies between the brackets is not checked: a text called whole
// still needs a parse, and a text not called whole never parses as one JSON
// object or array. Every byte is looked at once, so a long line that arrives
// in many pieces costs its length and no more.
#pragma once

#include <QByteArray>
#include <cstdint>

class JsonEndScan {
public:
    enum class Verdict {
        Open,   // more bytes may make it whole
        Whole,  // it can be whole now; more blanks keep it so
        Never,  // nothing that follows can make it whole
    };

    void Feed(const char* data, qsizetype size);
    void Feed(const QByteArray& bytes) { Feed(bytes.constData(), bytes.size()); }
    Verdict Seen() const;

private:
    enum class Phase : std::uint8_t { Lead, Mark1, Mark2, AfterMark, Body, Closed, Never };
    void opening(unsigned char c);
    void body(unsigned char c);

    Phase phase_ = Phase::Lead;
    bool inString_ = false;
    bool escaped_ = false;
    std::int64_t depth_ = 0;
};
