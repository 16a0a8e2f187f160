/*
 * Turns the core's status numbers into readable text. StatusText first tries the core's own codes
 * by exact match, then two offset ranges: SIP responses, whose offset it removes before asking
 * SipReason, and operating-system errors, which go to strerror_r. A number that fits none of these
 * still gets a text containing the number, so a caller always has something to show.
 */
#include "sip_library/ua/status.h"

#include <cstring>

namespace ua {

// The result is a string literal: it lives as long as the program, must not be freed and is never
// null, which lets StatusText build a std::string straight from it.
const char* SipReason(int code) {
    switch (code) {
    case 100: return "Trying";
    case 180: return "Ringing";
    case 181: return "Call Is Being Forwarded";
    case 182: return "Queued";
    case 183: return "Session Progress";
    case 200: return "OK";
    case 202: return "Accepted";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 415: return "Unsupported Media Type";
    case 420: return "Bad Extension";
    case 480: return "Temporarily Unavailable";
    case 481: return "Call/Transaction Does Not Exist";
    case 482: return "Loop Detected";
    case 483: return "Too Many Hops";
    case 484: return "Address Incomplete";
    case 486: return "Busy Here";
    case 487: return "Request Terminated";
    case 488: return "Not Acceptable Here";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Server Time-out";
    case 600: return "Busy Everywhere";
    case 603: return "Decline";
    case 604: return "Does Not Exist Anywhere";
    case 606: return "Not Acceptable";
    // Also reached through StatusText for an unlisted code inside the SIP range: 171499 gives 499
    // and so "Unknown", without the number.
    default: return "Unknown";
    }
}

std::string StatusText(Status status) {
    switch (status) {
    case kSuccess: return "Success";
    case kEUnknown: return "Unknown Error";
    case kEPending: return "Pending operation";
    case kETooManyConn: return "Too many connecting sockets";
    case kEInval: return "Invalid argument";
    case kENameTooLong: return "Name too long";
    case kENotFound: return "Not found";
    case kENoMem: return "Not enough memory";
    case kEBug: return "BUG DETECTED!";
    case kETimedOut: return "Operation timed out";
    case kETooMany: return "Too many objects of the specified type";
    case kEBusy: return "Object is busy";
    case kENotSup: return "Option/operation is not supported";
    case kEInvalidOp: return "Invalid operation";
    case kECancelled: return "Operation cancelled";
    case kEExists: return "Object already exists";
    case kEEof: return "End of file";
    case kETooBig: return "Size is too big";
    case kEResolve: return "gethostbyname() has returned error";
    case kETooSmall: return "Size is too short";
    case kEIgnored: return "Ignored";
    case kEInvalidUri: return "Invalid URI";
    case kENoSession: return "Call has no session";
    case kENoSoundDev: return "No usable sound device";
    case kEFrameSize: return "Invalid media samples per frame";
    // A core constant with no case above leaves the switch here, fails both range checks and ends
    // as the numbered text: 70000 becomes "Unknown error 70000".
    default: break;
    }
    // Covers 171000 to 171699; for example 171486 becomes 486, "Busy Here".
    if (status >= kSipStart && status < kSipStart + 700)
        return SipReason(status - kSipStart);
    if (status >= kSysStart && status < kSysStart + 10000) {
        char buf[128];
        // This is the GNU form of strerror_r, which returns the text and may leave buf untouched,
        // so the returned pointer is what counts. It may also point into buf, so it has to be
        // copied into the std::string before the function ends.
        const char* s = strerror_r(status - kSysStart, buf, sizeof buf);
        return s;
    }
    return "Unknown error " + std::to_string(status);
}

}  // namespace ua
