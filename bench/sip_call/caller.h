// The library's calling process of bench/sip_call: this program started again
// with "--caller", so that the process measured holds the library's threads
// and a main thread that waits on its input, as the baresip caller holds
// baresip's.
//
// It loads libpjsip_vr.so, starts it with no sound card and no logging (as the
// service's soft-phone class does on a server), registers, and then takes one
// command a line on its standard input and answers with one line on its
// standard output:
//   (at start)       "ready" | "failed <why>"
//   call <uri>       "confirmed" | "failed <why>"     (INVITE sent to CONFIRMED)
//   hangup           "disconnected" | "failed <why>"
//   quit, or EOF     ends the process
// Between commands it blocks on its input: events the library posts wait in
// the window's queue until the next command.
#pragma once

namespace sipcall {

// argv: <program> --caller <server host:port> <user> <password>
int RunCaller(int argc, char** argv);

}  // namespace sipcall
