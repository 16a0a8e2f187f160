// A thread's own alternate signal stack, so that a fatal signal caused by a
// stack overflow on that thread can still run the crash filter's handler.
// Each thread the service or the SIP library starts calls this first.
#pragma once

namespace plat {

// Gives the calling thread an alternate signal stack (with a guard page
// below it) unless it has one already; it is released when the thread ends.
// Returns false when none could be set up.
bool UseSignalStackOnThisThread();

}  // namespace plat
