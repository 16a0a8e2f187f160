#include "platform/core/codec.h"

#include <cerrno>
#include <iconv.h>
#include <mutex>

namespace plat {
namespace {

// Converts with iconv; an input sequence that does not convert is replaced by
// `replacement` and skipped by `skip` input bytes.
QByteArray convert(const char* to, const char* from, const QByteArray& in, const QByteArray& replacement,
                   std::size_t skip) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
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
    iconv_close(cd);
    return out;
}

}  // namespace

QByteArray ToAnsi(const QString& text) {
    if (text.isEmpty()) return {};
    QByteArray utf16(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    // A lone surrogate or an unmapped character: one "?" per UTF-16 unit.
    return convert("CP936", "UTF-16LE", utf16, "?", 2);
}

QString FromAnsi(const QByteArray& bytes) {
    if (bytes.isEmpty()) return {};
    QByteArray replacement("\x3f\x00", 2);  // "?" in UTF-16LE
    QByteArray utf16 = convert("UTF-16LE", "CP936", bytes, replacement, 1);
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(utf16.constData()), utf16.size() / 2);
}

}  // namespace plat
