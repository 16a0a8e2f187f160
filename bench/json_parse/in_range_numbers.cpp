/*
 * Copies a JSON text, swapping each number that overflows rt::Decimal for one of the same length
 * and counting the swaps, so the copy stays as long as the original. Strings pass through whole,
 * so digits inside them are never parsed.
 */
#include "bench/json_parse/in_range_numbers.h"

#include <QString>
#include <algorithm>

#include "service/foundation/decimal.h"
#include "service/foundation/errors.h"

namespace {

bool IsNumberChar(char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E'; }

int DecimalError(const std::string& number) {
    rt::Decimal d;
    return rt::Decimal::TryParse(QString::fromLatin1(number.data(), static_cast<qsizetype>(number.size())), d);
}

std::string InRange(std::string number) {
    const size_t e = number.find_first_of("eE");
    if (e != std::string::npos) {
        for (size_t k = e + 1; k < number.size(); ++k)
            if (number[k] >= '0' && number[k] <= '9') number[k] = '0';
        // 1e400 is tried as 1e000, which keeps the mantissa; if the parser still refuses it, the
        // whole number is rewritten below.
        if (DecimalError(number) == 0) return number;
    }
    const size_t sign = number[0] == '-' ? 1 : 0;
    const size_t rest = number.size() - sign;
    // Sign and length stay: -12345 gives -0.111, and under three characters there is room for ones
    // only.
    return number.substr(0, sign) + (rest >= 3 ? "0." + std::string(rest - 2, '1') : std::string(rest, '1'));
}

}  // namespace

InRangeCopy WithNumbersInRange(const std::string& json) {
    InRangeCopy out;
    out.text.reserve(json.size());
    size_t i = 0;
    const size_t n = json.size();
    while (i < n) {
        const char c = json[i];
        if (c == '"') {
            const size_t start = i++;
            while (i < n && json[i] != '"') i += json[i] == '\\' ? 2 : 1;
            // A backslash at the very end carries i past n, hence the clamp.
            i = std::min(i + 1, n);
            out.text.append(json, start, i - start);
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            const size_t start = i;
            while (i < n && IsNumberChar(json[i])) ++i;
            std::string number = json.substr(start, i - start);
            // A number failing with another error is copied unchanged.
            if (DecimalError(number) == rt::ErrOverflow) {
                number = InRange(std::move(number));
                ++out.replaced;
            }
            out.text += number;
        } else {
            out.text += c;
            ++i;
        }
    }
    return out;
}
