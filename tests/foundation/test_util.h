// Shared helpers of the foundation tests.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <functional>
#include <ostream>

#include "service/foundation/errors.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

// The number of the run-time error `fn` raises, 0 when it raises none.
inline int ErrorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const rt::VbError& e) {
        return e.Number();
    }
    return 0;
}
