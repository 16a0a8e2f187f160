// Shared helpers of the foundation tests.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <functional>
#include <ostream>

#include "service/foundation/errors.h"
#include "tests/support/vb_error.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
