// The run-time errors a call raises, as the tests check them.
#pragma once

#include <QString>
#include <functional>

#include "service/foundation/errors.h"

// The number of the run-time error `fn` raises, 0 when it raises none; its
// description and source where asked for.
inline int ErrorOf(const std::function<void()>& fn, QString* description = nullptr, QString* source = nullptr) {
    try {
        fn();
    } catch (const rt::VbError& e) {
        if (description) *description = e.Description();
        if (source) *source = e.Source();
        return e.Number();
    }
    return 0;
}
