// RTP receipt at the media clock's tick. A call's RTP socket is taken out of
// the SIP loop's polling, so that its packets wait in the socket instead of
// waking the loop's thread once per packet; the media clock reads them just
// before each tick, in one system call for the lot, and passes each through
// the same receive step as libre's own (header decoded, the RTCP receiver
// statistics kept) to the call's handler. The RTCP socket stays with the
// loop.
//
// All three run under the core lock (the SIP loop's lock), as libre's own
// receive handler does. Built against a libre whose receive step this module
// does not know, Adopt leaves the socket with the loop and Drain reads
// nothing: libre then receives as before, on the loop's thread.
#pragma once

struct rtp_sock;
struct rtp_header;
struct mbuf;
struct sa;

namespace ua {

using RtpHandler = void (*)(const struct sa* src, const struct rtp_header* hdr, struct mbuf* mb, void* arg);

// Takes the socket's RTP port out of the loop's polling.
void RtpRxAdopt(struct rtp_sock* rtp);
// Gives it back to the loop: done before the socket is released, so that
// libre closes it the way it opened it.
void RtpRxReturn(struct rtp_sock* rtp);
// Reads every packet waiting on the RTP port (none waits: returns 0 at once)
// and passes each valid one to handler(src, header, payload, arg); returns
// how many were read.
int RtpRxDrain(struct rtp_sock* rtp, RtpHandler handler, void* arg);
// True when the packets are read at the tick (false: by the loop).
bool RtpRxAtTick();

}  // namespace ua
