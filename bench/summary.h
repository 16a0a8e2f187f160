// The figures of a benchmark and its last line, "SUMMARY <name> key=value
// ...". A figure whose input or reading is missing is printed as "n/a",
// never as a number, and the program then ends with exit status 1.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

namespace bench {

// A number, or none (missing).
class Figure {
public:
    Figure() = default;
    Figure(double v) : value_(v), present_(true) {}
    explicit operator bool() const { return present_; }
    double operator*() const { return value_; }

private:
    double value_ = 0;
    bool present_ = false;
};

// A reading that is there only when it is above 0 (a rate, a time).
inline Figure Positive(double v) { return v > 0 ? Figure(v) : Figure(); }

// a / b, missing when either is missing or b is not above 0.
inline Figure Ratio(Figure a, Figure b) {
    if (!a || !b || !(*b > 0)) return Figure();
    return *a / *b;
}

// The figure with `decimals` decimals, or "n/a".
inline std::string Text(Figure f, int decimals = 2) {
    if (!f) return "n/a";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, *f);
    return buf;
}

class Summary {
public:
    explicit Summary(std::string name) : line_("SUMMARY " + std::move(name)) {}
    Summary& Add(const char* key, Figure value, int decimals = 2) {
        line_ += std::string(" ") + key + "=" + Text(value, decimals);
        missing_ = missing_ || !value;
        return *this;
    }
    // Free text after the figures, such as a goal.
    Summary& Note(const std::string& text) {
        line_ += " " + text;
        return *this;
    }
    bool Complete() const { return !missing_; }
    // Prints the line; 0 when every figure is there, else 1.
    int Print() const {
        std::printf("%s\n", line_.c_str());
        return missing_ ? 1 : 0;
    }

private:
    std::string line_;
    bool missing_ = false;
};

}  // namespace bench
