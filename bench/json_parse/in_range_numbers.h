// A copy of a JSON text in which every number ParseJson cannot hold as a
// decimal (magnitude of 96 bits at most) is replaced by one it can hold, of
// the same length: strings, keys, escapes, blanks and structure keep their
// bytes, so two parsers can be compared on the same work.
#pragma once

#include <string>

struct InRangeCopy {
    std::string text;
    int replaced = 0;  // numbers replaced
};

// Numbers are the runs of digits, signs, points, e and E that start with a
// digit or a minus outside double-quoted strings (backslash escapes
// honoured). A number too large for a decimal keeps its digits and has the
// digits of its exponent set to 0 ("8.8e+29" gives "8.8e+00"); one without
// an exponent, or still too large, becomes "0.11..." with its sign.
InRangeCopy WithNumbersInRange(const std::string& json);
