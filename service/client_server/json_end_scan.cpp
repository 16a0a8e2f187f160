/*
 * A state machine fed one byte at a time, whose whole memory is the phase, the bracket depth and
 * two string flags, so a piece may end anywhere, even inside an escape or the byte-order mark.
 * Feed hands each byte to the current phase, opening() chooses between the body and the dead end,
 * and body() counts until the depth is back at zero. Seen only reads the phase.
 */
#include "service/client_server/json_end_scan.h"

namespace {

// The blanks a trimmed text loses at its ends.
bool blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

JsonEndScan::Verdict JsonEndScan::Seen() const {
    switch (phase_) {
    case Phase::Closed: return Verdict::Whole;
    case Phase::Never: return Verdict::Never;
    default: return Verdict::Open;
    }
}

void JsonEndScan::opening(unsigned char c) {
    if (c == '{' || c == '[') {
        phase_ = Phase::Body;
        depth_ = 1;
    } else {
        phase_ = Phase::Never;
    }
}

void JsonEndScan::body(unsigned char c) {
    if (inString_) {
        if (escaped_) escaped_ = false;
        else if (c == '\\') escaped_ = true;
        else if (c == '"') inString_ = false;
        return;
    }
    if (c == '"') {
        inString_ = true;
    } else if (c == '{' || c == '[') {
        // Both kinds of bracket share one counter, so "[}" ends as Closed and is left for the
        // parse to refuse.
        ++depth_;
    } else if (c == '}' || c == ']') {
        if (--depth_ == 0) phase_ = Phase::Closed;
    }
}

void JsonEndScan::Feed(const char* data, qsizetype size) {
    const char* end = data + size;
    for (const char* p = data; p < end && phase_ != Phase::Never; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        switch (phase_) {
        case Phase::Lead:
            if (blank(c)) break;
            if (c == 0xEF) phase_ = Phase::Mark1;
            else opening(c);
            break;
        case Phase::Mark1: phase_ = c == 0xBB ? Phase::Mark2 : Phase::Never; break;
        case Phase::Mark2: phase_ = c == 0xBF ? Phase::AfterMark : Phase::Never; break;
        case Phase::AfterMark:
            if (!blank(c)) opening(c);
            break;
        case Phase::Body: body(c); break;
        case Phase::Closed:
            if (!blank(c)) phase_ = Phase::Never;
            break;
        case Phase::Never: break;
        }
    }
}
