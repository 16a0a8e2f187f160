/*
 * Runs tcpdump as a child process to record loopback UDP, then reads the capture file back without
 * a pcap library. Start must return true before the traffic of interest begins, and Stop must
 * finish before ReadPcapUdp opens the file, since tcpdump may write until it exits. The datagrams
 * then go to ParseRtp or SdpOf, and the body SdpOf finds to AudioPayloadTypes.
 */
#include "tests/e2e/loopback_capture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QThread>
#include <csignal>

namespace e2e {

namespace {

// Reads the bytes as little-endian on whatever host; swap yields the big-endian reading. The casts
// keep a byte such as 0xd4 from being sign-extended where char is signed.
std::uint32_t U32(const char* p, bool swap) {
    std::uint32_t v = static_cast<std::uint8_t>(p[0]) | static_cast<std::uint8_t>(p[1]) << 8 |
                      static_cast<std::uint8_t>(p[2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[3])) << 24;
    return swap ? __builtin_bswap32(v) : v;
}
int Be16(const char* p) { return static_cast<std::uint8_t>(p[0]) << 8 | static_cast<std::uint8_t>(p[1]); }

}  // namespace

LoopbackCapture::~LoopbackCapture() {
    if (proc_.state() != QProcess::NotRunning) {
        proc_.kill();
        proc_.waitForFinished(5000);
    }
}

bool LoopbackCapture::Start(const QString& pcapPath, int timeoutMs) {
    const QString tcpdump = QStandardPaths::findExecutable("tcpdump", {"/usr/bin", "/usr/sbin", "/bin", "/sbin"});
    if (tcpdump.isEmpty()) {
        failure_ = "tcpdump is not installed";
        return false;
    }
    proc_.setProcessChannelMode(QProcess::MergedChannels);
    // -U: each packet is written as it comes; -Z root: the file stays ours.
    proc_.start(tcpdump, {"-i", "lo", "-n", "-U", "-s", "0", "-Z", "root", "-w", pcapPath, "udp"});
    if (!proc_.waitForStarted(5000)) {
        failure_ = "tcpdump did not start: " + proc_.errorString();
        return false;
    }
    QByteArray said;
    QElapsedTimer t;
    t.start();
    // tcpdump gives this notice on stderr, which the merged channels bring into readAll; the
    // pieces are gathered because it may arrive split.
    while (!said.contains("listening on")) {
        if (proc_.state() == QProcess::NotRunning || t.elapsed() > timeoutMs) {
            failure_ = "tcpdump did not listen: " + QString::fromLocal8Bit(said + proc_.readAll());
            return false;
        }
        proc_.waitForReadyRead(100);
        said += proc_.readAll();
    }
    return true;
}

bool LoopbackCapture::Stop(int timeoutMs) {
    if (proc_.state() == QProcess::NotRunning) return false;
    ::kill(static_cast<pid_t>(proc_.processId()), SIGTERM);
    if (!proc_.waitForFinished(timeoutMs)) {
        failure_ = "tcpdump did not end";
        return false;
    }
    // tcpdump catches SIGTERM and exits by itself, so a crash exit means the file may be
    // incomplete.
    return proc_.exitStatus() == QProcess::NormalExit;
}

bool ReadPcapUdp(const QString& path, QList<Datagram>* out, QString* error) {
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        return false;
    };
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return fail("cannot open " + path);
    const QByteArray b = f.readAll();
    if (b.size() < 24) return fail("no pcap header");
    // The magic tells the writer's byte order. Microsecond and nanosecond files are treated alike,
    // as the timestamps are never read.
    const std::uint32_t magic = U32(b.constData(), false);
    bool swap;
    if (magic == 0xa1b2c3d4u || magic == 0xa1b23c4du) {
        swap = false;
    } else if (magic == 0xd4c3b2a1u || magic == 0x4d3cb2a1u) {
        swap = true;
    } else {
        return fail("not a pcap file");
    }
    const std::uint32_t link = U32(b.constData() + 20, swap);
    int linkHeader;  // bytes before the IP header; the ether type is its last two
    switch (link) {
    case 1: linkHeader = 14; break;    // Ethernet
    case 113: linkHeader = 16; break;  // Linux cooked
    default: return fail("link type " + QString::number(link));
    }
    qsizetype at = 24;
    while (at + 16 <= b.size()) {
        const qsizetype caught = U32(b.constData() + at + 8, swap);
        const char* frame = b.constData() + at + 16;
        // Moved on before the checks, so that each continue below goes to the next record.
        at += 16 + caught;
        if (at > b.size()) return fail("cut packet record");
        // 28 is the shortest IPv4 header (20) plus the UDP header (8); 0x0800 is IPv4.
        if (caught < linkHeader + 28 || Be16(frame + linkHeader - 2) != 0x0800) continue;
        const char* ip = frame + linkHeader;
        const int ihl = (ip[0] & 0x0f) * 4;
        if ((ip[0] >> 4) != 4 || ip[9] != 17 || caught < linkHeader + ihl + 8) continue;
        const char* udp = ip + ihl;
        // The UDP length counts its own 8-byte header: 180 leaves a payload of 172. Frame padding
        // after it is dropped.
        const int len = Be16(udp + 4) - 8;
        if (len < 0 || caught < linkHeader + ihl + 8 + len) continue;
        out->append(Datagram{Be16(udp), Be16(udp + 2), QByteArray(udp + 8, len)});
    }
    return true;
}

bool ParseRtp(const QByteArray& d, RtpPacket* out) {
    if (d.size() < 12 || (static_cast<std::uint8_t>(d[0]) >> 6) != 2) return false;
    const auto b0 = static_cast<std::uint8_t>(d[0]);
    // 12 fixed bytes plus 4 for each contributing source. A first byte of 0x92 has two and an
    // extension: 20, then for an extension of 3 words 20 + 4 + 12 = 36.
    qsizetype head = 12 + 4 * (b0 & 0x0f);
    if (b0 & 0x10) {  // a header extension
        if (d.size() < head + 4) return false;
        head += 4 + 4 * Be16(d.constData() + head + 2);
    }
    qsizetype end = d.size();
    // The last byte counts the padding, itself included.
    if (b0 & 0x20) end -= static_cast<std::uint8_t>(d[d.size() - 1]);  // padding
    if (end < head) return false;
    out->payloadType = static_cast<std::uint8_t>(d[1]) & 0x7f;
    out->seq = static_cast<std::uint16_t>(Be16(d.constData() + 2));
    out->payload = d.mid(head, end - head);
    return true;
}

QByteArray SdpOf(const QByteArray& m) {
    const qsizetype blank = m.indexOf("\r\n\r\n");
    if (blank < 0 || !m.contains("application/sdp")) return {};
    return m.mid(blank + 4);
}

QList<int> AudioPayloadTypes(const QByteArray& sdp, int* port) {
    for (const QByteArray& line : sdp.split('\n')) {
        if (!line.startsWith("m=audio ")) continue;
        // In "m=audio 4000 RTP/AVP 18 0" index 1 is the port and the types 18 and 0 start at index
        // 3; trimmed takes off the CR left by splitting at LF.
        const QList<QByteArray> w = line.trimmed().split(' ');
        QList<int> types;
        for (qsizetype i = 3; i < w.size(); ++i) types << w[i].toInt();
        if (port && w.size() > 1) *port = w[1].toInt();
        return types;
    }
    return {};
}

}  // namespace e2e
