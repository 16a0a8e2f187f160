#include "platform/core/codec.h"

#include <cerrno>
#include <iconv.h>

namespace plat {
namespace {

// Converts with iconv; an input sequence that does not convert is replaced by
// `replacement` and skipped by `skip` input bytes.
// One converter per direction and thread, opened at its first use (every
// log line converts, and opening a converter costs more than converting).
class Converter {
public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter() {
        if (valid()) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

QByteArray convert(const Converter& converter, const QByteArray& in, const QByteArray& replacement,
                   std::size_t skip) {
    if (!converter.valid()) return {};
    iconv_t cd = converter.get();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // a clean shift state
    QByteArray out;
    out.reserve(in.size() * 2 + 8);
    char* src = const_cast<char*>(in.constData());
    std::size_t srcLeft = static_cast<std::size_t>(in.size());
    char buf[4096];
    while (srcLeft > 0) {
        char* dst = buf;
        std::size_t dstLeft = sizeof buf;
        std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        out.append(buf, static_cast<qsizetype>(dst - buf));
        if (r == static_cast<std::size_t>(-1)) {
            if (errno == E2BIG) continue;
            // EILSEQ or EINVAL (truncated sequence at the end)
            out.append(replacement);
            std::size_t n = std::min(skip, srcLeft);
            src += n;
            srcLeft -= n;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}

// Whether every unit is below 0x80: the code page keeps those as they are.
bool isAscii(const char16_t* p, qsizetype n) {
    char16_t any = 0;
    for (qsizetype i = 0; i < n; ++i) any |= p[i];
    return any < 0x80;
}

bool isAscii(const char* p, qsizetype n) {
    unsigned char any = 0;
    for (qsizetype i = 0; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
    return any < 0x80;
}

}  // namespace

QByteArray ToAnsi(const QString& text) {
    if (text.isEmpty()) return {};
    // Most lines are ASCII, which converts to itself.
    if (isAscii(reinterpret_cast<const char16_t*>(text.utf16()), text.size())) return text.toLatin1();
    QByteArray utf16(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    // A lone surrogate or an unmapped character: one "?" per UTF-16 unit.
    thread_local const Converter toAnsi("CP936", "UTF-16LE");
    return convert(toAnsi, utf16, "?", 2);
}

QString FromAnsi(const QByteArray& bytes) {
    if (bytes.isEmpty()) return {};
    if (isAscii(bytes.constData(), bytes.size())) return QString::fromLatin1(bytes);
    QByteArray replacement("\x3f\x00", 2);  // "?" in UTF-16LE
    thread_local const Converter fromAnsi("UTF-16LE", "CP936");
    QByteArray utf16 = convert(fromAnsi, bytes, replacement, 1);
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(utf16.constData()), utf16.size() / 2);
}

}  // namespace plat
