// UDP on the loopback interface, captured by tcpdump into a pcap file and
// read back by a small reader of our own: the datagrams with their ports, and
// the RTP packets and SIP messages among them.
#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <cstdint>

namespace e2e {

struct Datagram {
    int srcPort = 0, dstPort = 0;
    QByteArray payload;
};

// tcpdump on "lo" for UDP, written packet by packet to a file.
class LoopbackCapture {
public:
    ~LoopbackCapture();
    // Starts it and waits until it listens; false (see Failure) otherwise.
    bool Start(const QString& pcapPath, int timeoutMs = 10000);
    // Ends it (SIGTERM) and waits until it has written everything.
    bool Stop(int timeoutMs = 10000);
    QString Failure() const { return failure_; }

private:
    QProcess proc_;
    QString failure_;
};

// The UDP datagrams over IPv4 of a pcap file (Ethernet or Linux cooked
// frames); false with the reason in `error` when the file is not one.
bool ReadPcapUdp(const QString& path, QList<Datagram>* out, QString* error = nullptr);

struct RtpPacket {
    int payloadType = -1;
    std::uint16_t seq = 0;
    QByteArray payload;
};
// The RTP packet a datagram holds; false when it is none (version 2 only).
bool ParseRtp(const QByteArray& datagram, RtpPacket* out);

// The SDP body of a SIP message ("" when it has none), and the payload types
// of its first "m=audio" line and that line's port.
QByteArray SdpOf(const QByteArray& sipMessage);
QList<int> AudioPayloadTypes(const QByteArray& sdp, int* port = nullptr);

}  // namespace e2e
