/*
 * Turns UTF-16 text into UTF-8 bytes and converts bytes to and from Base64. Encoding maps three
 * bytes to four letters through a table, and decoding reverses this with Sextet, gathering four
 * 6-bit values into one 24-bit number. The functions share no state beyond the constant alphabet,
 * whose order Sextet repeats as arithmetic, so both have to change together.
 */
#include "service/foundation/enc64.h"

#include "service/foundation/errors.h"

namespace Enc64 {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char16_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

QByteArray StringToUtf8(const QString& text) {
    if (text.isEmpty()) rt::Raise(rt::ErrSubscript);
    QByteArray out;
    // Three bytes per UTF-16 unit is the upper bound: a unit outside a pair takes at most three,
    // and a surrogate pair takes four for its two units.
    out.reserve(text.size() * 3);
    const char16_t* p = reinterpret_cast<const char16_t*>(text.constData());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = p[i];
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(p[i + 1])) {
            c = QChar::surrogateToUcs4(c, p[++i]);
        } else if (QChar::isSurrogate(c)) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

QString Base64Encode(const QByteArray& bytes) {
    const qsizetype n = bytes.size();
    if (n == 0) return {};
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.constData());
    // Rounds up to whole groups, so 4 bytes give (4 + 2) / 3 * 4 = 8 characters. The buffer starts
    // uninitialized, and the loop and the tail below must together fill each position.
    QString out((n + 2) / 3 * 4, Qt::Uninitialized);
    QChar* o = out.data();
    qsizetype i = 0;
    for (; i + 3 <= n; i += 3) {
        *o++ = QLatin1Char(kAlphabet[b[i] >> 2]);
        *o++ = QLatin1Char(kAlphabet[((b[i] & 3) << 4) | (b[i + 1] >> 4)]);
        *o++ = QLatin1Char(kAlphabet[((b[i + 1] & 15) << 2) | (b[i + 2] >> 6)]);
        *o++ = QLatin1Char(kAlphabet[b[i + 2] & 63]);
    }
    // A single left-over byte 0x4D gives "TQ==": 0x4D >> 2 is 19, and its low two bits shifted
    // left by four make 16.
    if (n - i == 1) {
        *o++ = QLatin1Char(kAlphabet[b[i] >> 2]);
        *o++ = QLatin1Char(kAlphabet[(b[i] & 3) << 4]);
        *o++ = u'=';
        *o++ = u'=';
    } else if (n - i == 2) {
        *o++ = QLatin1Char(kAlphabet[b[i] >> 2]);
        *o++ = QLatin1Char(kAlphabet[((b[i] & 3) << 4) | (b[i + 1] >> 4)]);
        *o++ = QLatin1Char(kAlphabet[(b[i + 1] & 15) << 2]);
        *o++ = u'=';
    }
    return out;
}

bool Base64Decode(const QString& text, QByteArray& bytes) {
    bytes.clear();
    const qsizetype n = text.size();
    if (n % 4 != 0) return false;
    const char16_t* p = reinterpret_cast<const char16_t*>(text.constData());
    // Results collect in a local buffer and reach the caller only after the last group, so a bad
    // character late in the text leaves the output empty. An empty text succeeds with no bytes.
    QByteArray out;
    out.reserve(n / 4 * 3);
    for (qsizetype i = 0; i < n; i += 4) {
        const bool last = i + 4 == n;
        int s[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            // A "=" in any other place falls through to Sextet, which gives -1 for it, so the
            // decoding fails.
            if (last && p[i + k] == u'=' && k >= 2) {
                s[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return false;  // data after padding
            s[k] = Sextet(p[i + k]);
            if (s[k] < 0) return false;
        }
        // For "TQ==" this is 0x4D0000 and passes as one byte, while "TR==" gives 0x4D1000 and is
        // refused for its stray bits.
        const unsigned v = (unsigned(s[0]) << 18) | (unsigned(s[1]) << 12) | (unsigned(s[2]) << 6) | unsigned(s[3]);
        // The bits that padding stands for must be zero, as an encoder writes them.
        if ((pad == 1 && (v & 0xFF)) || (pad == 2 && (v & 0xFFFF))) return false;
        out += static_cast<char>(v >> 16);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    bytes = std::move(out);
    return true;
}

}  // namespace Enc64
