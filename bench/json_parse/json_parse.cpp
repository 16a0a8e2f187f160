// Throughput of JSON::ParseJson against nlohmann::json and simdjson on the
// same inputs: (a) client-protocol lines, each parsed on its own, and (b) a
// 1 MB document of nested objects, arrays, escaped strings and numbers.
// Every parser builds its full tree. MB/s counts UTF-8 input bytes. The same
// two kinds of input are also read from a folder of recorded data, by
// default the one in the repository, bench/json_parse/data
// (client_lines.jsonl: one line per input; doc_1mb.json: one document).
// The recorded document holds numbers beyond the decimal range, where
// ParseJson ends the object being read; it is compared on a copy whose
// numbers are all in range (in_range_numbers.h), checked to be read whole.
// A figure that cannot be had (a recorded input missing or unreadable, a
// comparison that could not be made) prints as n/a and the exit status is 1.
//
//   json_parse [--rounds=N, default 7] [data folder, default bench/json_parse/data]
#include <QString>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/json_parse/in_range_numbers.h"
#include "bench/summary.h"
#include "service/foundation/json.h"

#ifdef HAVE_NLOHMANN_JSON
#include <nlohmann/json.hpp>
#endif
#ifdef HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// MB/s of one run of `run` over `bytes` input bytes, for each of several
// parsers: the best of seven rounds (--rounds) of at least 0.2 s each, the parsers
// taking turns round by round, so that a burst of load on the machine
// touches all of them alike.
struct Contender {
    double* result;
    std::function<size_t()> run;
};

int g_rounds = 7;

void Measure(size_t bytes, const std::vector<Contender>& contenders) {
    volatile size_t sink = 0;
    for (int round = 0; round < g_rounds; ++round) {
        for (const Contender& c : contenders) {
            int runs = 0;
            const auto start = Clock::now();
            double seconds = 0;
            do {
                sink = sink + c.run();
                ++runs;
                seconds = std::chrono::duration<double>(Clock::now() - start).count();
            } while (seconds < 0.2);
            *c.result = std::max(*c.result, static_cast<double>(bytes) * runs / seconds / 1e6);
        }
    }
}

std::vector<std::string> ClientLines() {
    std::mt19937 rng(4105);
    auto num = [&](int lo, int hi) { return std::to_string(std::uniform_int_distribution<int>(lo, hi)(rng)); };
    std::vector<std::string> lines;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = std::to_string(i + 1);
        switch (i % 8) {
        case 0: lines.push_back(R"({"t":0,"b":{"user":"agent)" + num(1, 999) + R"("}})"); break;
        case 1: lines.push_back(R"({"t":3})"); break;
        case 2:
            lines.push_back(R"({"t":4,"r":"makeCall","b":{"to":"138)" + num(10000000, 99999999) + R"(","cid":"c-)" +
                            num(1, 1 << 30) + R"("},"i":)" + id + "}");
            break;
        case 3: lines.push_back(R"({"t":4,"r":"hangup","b":{},"i":)" + id + "}"); break;
        case 4:
            lines.push_back(R"({"t":4,"r":"play","b":{"file":"C:\\records\\2024-01-05\\)" + num(1, 99999) +
                            R"(.wav","loop":false,"volumn":0.75},"i":)" + id + R"(,"m":0})");
            break;
        case 5:
            lines.push_back(R"({"t":4,"r":"setConfig","b":{"checkVoiceMs":)" + num(100, 5000) +
                            R"(,"checkSilcenceMs":1500,"recordPath":"D:\\rec\\","sipServer":"10.0.0.)" + num(1, 254) +
                            R"(","sipPort":5060,"autoAnswer":true,"asrEngine":2,"remark":"\u5907\u6ce8 test"},"i":)" + id +
                            "}");
            break;
        case 6: lines.push_back(R"({"t":4,"r":"setPlayVolumn","b":{"volumn":)" + num(0, 100) + R"(},"i":)" + id + "}"); break;
        case 7:
            lines.push_back(R"({"t":4,"r":"sipLogin","b":{"user":")" + num(1000, 9999) +
                            R"(","pwd":"p@ss","server":"sip.example.cn","port":5060,"register":1},"i":)" + id + "}");
            break;
        }
    }
    return lines;
}

std::string Document() {
    std::mt19937 rng(1111);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    const char* words[] = {"alpha", "beta", "call", "line", "record", "state", "语音", "号码", "quote\\\"d", "tab\\t",
                           "new\\nline", "\\u4e2d\\u6587", "slash\\/", "back\\\\slash"};
    std::string s;
    std::function<void(int)> value;
    auto str = [&] {
        s += '"';
        const int n = 1 + pick(4);
        for (int i = 0; i < n; ++i) {
            if (i) s += ' ';
            s += words[pick(14)];
        }
        s += '"';
    };
    auto number = [&] {
        switch (pick(4)) {
        case 0: s += std::to_string(pick(100000)); break;
        case 1: s += "-" + std::to_string(pick(1000)) + "." + std::to_string(pick(1000)); break;
        case 2: s += std::to_string(pick(10)) + "." + std::to_string(pick(100000)) + "e-" + std::to_string(pick(10)); break;
        default: s += std::to_string(1000000000LL + pick(1 << 30)); break;
        }
    };
    value = [&](int depth) {
        const int k = depth > 5 ? pick(3) : pick(6);
        if (k == 0) str();
        else if (k == 1) number();
        else if (k == 2) s += pick(3) == 0 ? "null" : (pick(2) ? "true" : "false");
        else if (k == 3 || k == 4) {
            s += '{';
            const int n = 1 + pick(8);
            for (int i = 0; i < n; ++i) {
                if (i) s += ',';
                s += "\"key" + std::to_string(i) + (pick(2) ? "Name" : "_id") + "\":";
                value(depth + 1);
            }
            s += '}';
        } else {
            s += '[';
            const int n = 1 + pick(8);
            for (int i = 0; i < n; ++i) {
                if (i) s += ',';
                value(depth + 1);
            }
            s += ']';
        }
    };
    s += "{\"records\":[";
    for (int i = 0; s.size() < 1000000; ++i) {
        if (i) s += ",\n";
        s += '{';
        s += "\"id\":" + std::to_string(i) + ",\"payload\":";
        value(1);
        s += '}';
    }
    s += "]}";
    return s;
}

size_t Count(const rt::ObjectRef& o) {
    if (auto d = std::dynamic_pointer_cast<Dictionary>(o)) return static_cast<size_t>(d->Count());
    if (auto c = std::dynamic_pointer_cast<rt::Collection>(o)) return static_cast<size_t>(c->Count());
    return 0;
}

struct Result {
    double ours = 0, oursDecoding = 0, nlohmann = 0, simd = 0;
};

Result RunSet(const char* title, const std::vector<std::string>& inputs) {
    size_t bytes = 0;
    std::vector<QString> texts;
    for (const std::string& in : inputs) {
        bytes += in.size();
        texts.push_back(QString::fromStdString(in));
    }
    // Every input must parse cleanly, or the comparison would be unfair.
    Result r;
    for (const QString& t : texts) {
        if (!JSON::ParseJson(t) || !JSON::GetJsonErrors().isEmpty()) {
            std::printf("%s: not compared, ParseJson fails it: %s\n", title,
                        qPrintable(JSON::GetJsonErrors().left(200).simplified()));
            return r;
        }
    }
    std::vector<Contender> contenders;
    contenders.push_back({&r.ours, [&] {
                              size_t n = 0;
                              for (const QString& t : texts) n += Count(JSON::ParseJson(t));
                              return n;
                          }});
    contenders.push_back({&r.oursDecoding, [&] {
                              size_t n = 0;
                              for (const std::string& in : inputs)
                                  n += Count(JSON::ParseJson(QString::fromUtf8(in.data(), static_cast<qsizetype>(in.size()))));
                              return n;
                          }});
#ifdef HAVE_NLOHMANN_JSON
    contenders.push_back({&r.nlohmann, [&] {
                              size_t n = 0;
                              for (const std::string& in : inputs) n += nlohmann::json::parse(in).size();
                              return n;
                          }});
#endif
#ifdef HAVE_SIMDJSON
    simdjson::dom::parser parser;
    std::vector<simdjson::padded_string> padded;
    for (const std::string& in : inputs) padded.emplace_back(in);
    contenders.push_back({&r.simd, [&] {
                              size_t n = 0;
                              for (const auto& p : padded) {
                                  simdjson::dom::element e;
                                  if (parser.parse(p).get(e) == simdjson::SUCCESS) n += e.is_object() ? 1 : 0;
                              }
                              return n;
                          }});
#endif
    Measure(bytes, contenders);
    std::printf("%s (%zu input%s, %.2f MB): ParseJson %.1f MB/s (with UTF-8 decoding %.1f MB/s)", title,
                inputs.size(), inputs.size() == 1 ? "" : "s", bytes / 1e6, r.ours, r.oursDecoding);
    if (r.nlohmann > 0) std::printf(", nlohmann::json %.1f MB/s", r.nlohmann);
    else std::printf(", nlohmann::json skipped (not installed)");
    if (r.simd > 0) std::printf(", simdjson %.1f MB/s", r.simd);
    else std::printf(", simdjson skipped (not installed)");
    std::printf("\n");
    return r;
}

// The inputs of a recorded-data file: each non-empty line, or the whole file.
std::vector<std::string> ReadInputs(const std::string& path, bool perLine) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::stringstream all;
    all << in.rdbuf();
    if (!perLine) return {all.str()};
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(all, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

bench::Figure Ratio(double ours, double theirs) { return bench::Ratio(bench::Positive(ours), bench::Positive(theirs)); }

// A document as a parser sees it: the elements of its top-level "records"
// array and all its values, containers included.
struct Seen {
    size_t records = 0, values = 0;
    bool operator==(const Seen&) const = default;
};

size_t Values(const rt::Value& v) {
    size_t n = 1;
    if (auto d = v.As<Dictionary>()) {
        for (int i = 0; i < d->Count(); ++i) n += Values(d->ItemAt(i));
    } else if (auto c = v.As<rt::Collection>()) {
        for (int i = 1; i <= c->Count(); ++i) n += Values(c->At(i));
    }
    return n;
}

Seen SeenByParseJson(const rt::ObjectRef& tree) {
    auto top = std::dynamic_pointer_cast<Dictionary>(tree);
    if (!top) return {};
    return {Count(top->Item(rt::Value(QStringLiteral("records"))).ObjectRefValue()), Values(rt::Value(tree))};
}

#ifdef HAVE_NLOHMANN_JSON
size_t Values(const nlohmann::json& j) {
    size_t n = 1;
    if (j.is_structured())
        for (const auto& e : j) n += Values(e);
    return n;
}

Seen SeenByNlohmann(const std::string& doc) {
    const nlohmann::json j = nlohmann::json::parse(doc, nullptr, false);
    if (j.is_discarded()) return {};
    const auto records = j.find("records");
    return {records != j.end() && records->is_array() ? records->size() : 0, Values(j)};
}
#endif

// The recorded document: tried as it is, and compared on a copy whose
// numbers ParseJson can all hold, once that copy is read whole by both
// parsers alike. Gives no figures (0) when it cannot be compared.
Result RecordedDocument(const std::string& doc) {
    const char* title = "recorded 1 MB document";
    const QString text = QString::fromStdString(doc);
    const Seen raw = SeenByParseJson(JSON::ParseJson(text));
    const QString rawErrors = JSON::GetJsonErrors();
    if (rawErrors.isEmpty()) return RunSet(title, {doc});
    std::printf("%s as it is: not compared, ParseJson ends early (%lld messages, the first: %s) and reads %zu records\n",
                title, static_cast<long long>(rawErrors.count(QStringLiteral("\r\n"))),
                qPrintable(rawErrors.section(QStringLiteral("\r\n"), 0, 0).left(100)), raw.records);

    const InRangeCopy copy = WithNumbersInRange(doc);
    const Seen ours = SeenByParseJson(JSON::ParseJson(QString::fromStdString(copy.text)));
    const QString errors = JSON::GetJsonErrors();
    if (!errors.isEmpty()) {
        std::printf("%s: not measured, ParseJson still fails it with %d numbers replaced: %s\n", title, copy.replaced,
                    qPrintable(errors.left(200).simplified()));
        return {};
    }
    std::printf("%s: %d numbers beyond the decimal range replaced by in-range ones of the same length; ParseJson "
                "reads %zu records, %zu values",
                title, copy.replaced, ours.records, ours.values);
#ifdef HAVE_NLOHMANN_JSON
    const Seen theirs = SeenByNlohmann(copy.text);
    if (!(theirs == ours)) {
        std::printf(", nlohmann::json %zu records, %zu values: not measured\n", theirs.records, theirs.values);
        return {};
    }
    std::printf(", as nlohmann::json does\n");
#else
    std::printf("\n");
#endif
    return RunSet("recorded 1 MB document, numbers in range", {copy.text});
}

}  // namespace

int main(int argc, char** argv) {
    std::string data = VOSTREL_SOURCE_DIR "/bench/json_parse/data";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--rounds=", 0) == 0) g_rounds = std::max(1, std::atoi(a.c_str() + 9));
        else data = a;
    }
    const Result lines = RunSet("client lines", ClientLines());
    const Result doc = RunSet("1 MB document", {Document()});
    std::printf("ratios: ParseJson/nlohmann lines %s document %s (with decoding %s, %s); ParseJson/simdjson lines %s "
                "document %s\n",
                bench::Text(Ratio(lines.ours, lines.nlohmann)).c_str(), bench::Text(Ratio(doc.ours, doc.nlohmann)).c_str(),
                bench::Text(Ratio(lines.oursDecoding, lines.nlohmann)).c_str(),
                bench::Text(Ratio(doc.oursDecoding, doc.nlohmann)).c_str(), bench::Text(Ratio(lines.ours, lines.simd)).c_str(),
                bench::Text(Ratio(doc.ours, doc.simd)).c_str());
    // A recorded input that is missing or unreadable is not measured.
    Result rl, rd;
    const std::string linesPath = data + "/client_lines.jsonl", docPath = data + "/doc_1mb.json";
    std::printf("recorded inputs from %s\n", data.c_str());
    const std::vector<std::string> recLines = ReadInputs(linesPath, true);
    if (!recLines.empty()) rl = RunSet("recorded client lines", recLines);
    else std::printf("%s missing or unreadable: recorded client lines not measured (recorded_lines_ratio n/a)\n", linesPath.c_str());
    const std::vector<std::string> recDoc = ReadInputs(docPath, false);
    if (!recDoc.empty() && !recDoc[0].empty()) rd = RecordedDocument(recDoc[0]);
    else std::printf("%s missing or unreadable: recorded 1 MB document not measured (recorded_doc_ratio n/a)\n", docPath.c_str());
    return bench::Summary("json_parse")
        .Add("lines_ratio", Ratio(lines.ours, lines.nlohmann))
        .Add("doc_ratio", Ratio(doc.ours, doc.nlohmann))
        .Add("recorded_lines_ratio", Ratio(rl.ours, rl.nlohmann))
        .Add("recorded_doc_ratio", Ratio(rd.ours, rd.nlohmann))
        .Print();
}
