// The benchmark programs as `make bench` runs them: they read the inputs the
// repository carries, and a figure they cannot have is "n/a" with exit
// status 1, never a number.
#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace {

struct Finished {
    int status = -1;
    QString out;
};

// json_parse with one measuring round, from a folder of its own (so nothing
// beside the working folder can serve as its inputs).
Finished JsonParse(const QStringList& args) {
    QTemporaryDir elsewhere;
    QProcess p;
    p.setWorkingDirectory(elsewhere.path());
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(VOSTREL_BENCH_DIR "/json_parse"), QStringList{"--rounds=1"} + args);
    if (!p.waitForFinished(300000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAll())};
}

QString SummaryLine(const QString& out) {
    const QStringList lines = out.split('\n').filter(QRegularExpression("^SUMMARY json_parse "));
    return lines.size() == 1 ? lines[0] : QString();
}

TEST(BenchPrograms, JsonParseReadsTheRecordedInputsTheRepositoryCarries) {
    const Finished r = JsonParse({});
    EXPECT_EQ(r.status, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("recorded inputs from " VOSTREL_SOURCE_DIR "/bench/json_parse/data\n")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QRegularExpression(R"(\nrecorded client lines \(\d{3,} inputs, )"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("\nrecorded 1 MB document, numbers in range (1 input, 1.00 MB): ")) << r.out.toStdString();
    const QString summary = SummaryLine(r.out);
    EXPECT_TRUE(QRegularExpression(R"(^SUMMARY json_parse lines_ratio=\d+\.\d\d doc_ratio=\d+\.\d\d )"
                                   R"(recorded_lines_ratio=\d+\.\d\d recorded_doc_ratio=\d+\.\d\d$)")
                    .match(summary)
                    .hasMatch())
        << r.out.toStdString();
}

TEST(BenchPrograms, JsonParseWithoutItsRecordedInputsSaysNotAvailableAndFails) {
    QTemporaryDir empty;
    const Finished r = JsonParse({empty.path()});
    EXPECT_EQ(r.status, 1) << r.out.toStdString();
    const QString summary = SummaryLine(r.out);
    EXPECT_TRUE(summary.endsWith(" recorded_lines_ratio=n/a recorded_doc_ratio=n/a")) << r.out.toStdString();
    EXPECT_FALSE(summary.contains(QRegularExpression("=0\\.00( |$)"))) << r.out.toStdString();
}

}  // namespace
