#include "sip_library/ua/rtp_rx.h"

#include <sys/socket.h>

#include <cstdint>
#include <memory>

#include <re.h>

#if PJSIP_VR_RTP_AT_TICK
// libre 1.1's receive step for RTP (what its socket handler does after the
// header is decoded): exported by libre, not declared in its headers.
extern "C" {
struct rtcp_sess;
struct rtcp_sess* rtp_rtcp_sess(const struct rtp_sock* rs);
void rtcp_sess_rx_rtp(struct rtcp_sess* sess, uint16_t seq, uint32_t ts, uint32_t ssrc, size_t payloadSize,
                      const struct sa* peer);
}
#endif

namespace ua {

#if PJSIP_VR_RTP_AT_TICK

namespace {

constexpr int kBatch = 8;
constexpr size_t kPacketMax = 8192;  // what libre's UDP socket reads at most

// One batch of datagrams, kept per thread (the media clock's) and made at
// its first use.
struct Batch {
    std::uint8_t data[kBatch][kPacketMax];
    struct sa from[kBatch];
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
};

Batch& ThreadBatch() {
    thread_local std::unique_ptr<Batch> batch;
    if (!batch) batch = std::make_unique<Batch>();
    return *batch;
}

int DrainFd(struct rtp_sock* rtp, int fd, RtpHandler handler, void* arg) {
    Batch& b = ThreadBatch();
    int total = 0;
    for (;;) {
        for (int i = 0; i < kBatch; ++i) {
            b.iov[i] = iovec{b.data[i], kPacketMax};
            b.msgs[i] = mmsghdr{};
            b.msgs[i].msg_hdr.msg_name = &b.from[i].u;
            b.msgs[i].msg_hdr.msg_namelen = sizeof b.from[i].u;
            b.msgs[i].msg_hdr.msg_iov = &b.iov[i];
            b.msgs[i].msg_hdr.msg_iovlen = 1;
        }
        // Nothing waiting (EAGAIN) or an error: libre skips a failed read too.
        int n = recvmmsg(fd, b.msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) return total;
        for (int i = 0; i < n; ++i) {
            b.from[i].len = b.msgs[i].msg_hdr.msg_namelen;
            mbuf mb;
            mbuf_init(&mb);
            mb.buf = b.data[i];
            mb.size = kPacketMax;
            mb.end = b.msgs[i].msg_len;
            rtp_header hdr;
            if (rtp_decode(rtp, &mb, &hdr) != 0) continue;
            if (struct rtcp_sess* rtcp = rtp_rtcp_sess(rtp))
                rtcp_sess_rx_rtp(rtcp, hdr.seq, hdr.ts, hdr.ssrc, mbuf_get_left(&mb), &b.from[i]);
            handler(&b.from[i], &hdr, &mb, arg);
        }
        total += n;
        if (n < kBatch) return total;
    }
}

}  // namespace

void RtpRxAdopt(struct rtp_sock* rtp) {
    if (rtp) udp_thread_detach(static_cast<struct udp_sock*>(rtp_sock(rtp)));
}

void RtpRxReturn(struct rtp_sock* rtp) {
    if (rtp) udp_thread_attach(static_cast<struct udp_sock*>(rtp_sock(rtp)));
}

int RtpRxDrain(struct rtp_sock* rtp, RtpHandler handler, void* arg) {
    if (!rtp || !handler) return 0;
    auto* us = static_cast<const struct udp_sock*>(rtp_sock(rtp));
    const int fd4 = udp_sock_fd(us, AF_INET), fd6 = udp_sock_fd(us, AF_INET6);
    // A handler may end the call and release the socket: it lives until the
    // drain is over.
    mem_ref(rtp);
    int n = fd4 >= 0 ? DrainFd(rtp, fd4, handler, arg) : 0;
    if (fd6 >= 0 && fd6 != fd4) n += DrainFd(rtp, fd6, handler, arg);
    mem_deref(rtp);
    return n;
}

bool RtpRxAtTick() { return true; }

#else

void RtpRxAdopt(struct rtp_sock*) {}
void RtpRxReturn(struct rtp_sock*) {}
int RtpRxDrain(struct rtp_sock*, RtpHandler, void*) { return 0; }
bool RtpRxAtTick() { return false; }

#endif

}  // namespace ua
