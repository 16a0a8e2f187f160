// The cloud library's 2328-byte result record, built by a test: event type
// at 4, the text and id lengths (in characters) at 16 and 20, the ANSI text
// at 24 and the id at 2072.
#pragma once

#include <QByteArray>
#include <cstdint>
#include <cstring>

#include "platform/core/winmsg.h"

namespace speechtest {

inline plat::Record AsrEventRecord(int type, const QByteArray& text, const QByteArray& id, int textChars,
                                   int idChars) {
    plat::Record r(2328, 0);
    auto put = [&](std::size_t at, std::int32_t v) {
        for (int i = 0; i < 4; ++i)
            r[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
    };
    put(0, 77);
    put(4, type);
    put(16, textChars);
    put(20, idChars);
    std::memcpy(r.data() + 24, text.constData(), static_cast<std::size_t>(text.size()));
    std::memcpy(r.data() + 2072, id.constData(), static_cast<std::size_t>(id.size()));
    return r;
}

}  // namespace speechtest
