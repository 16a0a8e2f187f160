// Deferred calls of the main form: an operation asked for inside a handler
// runs a moment later, after the handler has returned. Each operation name
// owns one timer member; asking again before it fired replaces the pending
// call's arguments, so at most one call per name is pending and only the
// latest arguments are used.
#pragma once

#include <QMap>
#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

#include "service/foundation/value.h"

class DeferredCalls {
public:
    // What the dispatcher calls, by operation name.
    struct Handlers {
        std::function<void(const QString& number)> CallTo;
        std::function<void(const QString& file, bool online, bool overlap)> DoPlay;
        std::function<void(std::int16_t option)> optDeviceOpts_Click;
        std::function<void()> DoResumePlay;
        std::function<void()> DoPausePlay;
        std::function<void(std::int32_t state, const QString& text)> NotifyState;
        std::function<void(const QString& msg, bool show)> showMsg;
    };

    explicit DeferredCalls(Handlers handlers);
    ~DeferredCalls();
    DeferredCalls(const DeferredCalls&) = delete;
    DeferredCalls& operator=(const DeferredCalls&) = delete;

    // Schedules `name` with its arguments `interval` ms from now.
    void DeferCall(const QString& name, std::vector<rt::Value> args, std::uint32_t interval);
    void DeferNotifyState(std::int32_t state, const QString& text);
    void DeferCallTo(const QString& number);
    void DeferPlay(const QString& file, bool online, bool overlap);
    void DeferPausePlay();
    void DeferResumePlay();
    void DeferCheckDevice(std::int16_t option);
    // Drops a pending call of `name` (nothing when none is pending).
    void Cancel(const QString& name);

    bool Pending(const QString& name) const;
    // The timer member of a name (1, 2, ... in the order names were first
    // used), 0 when the name was never used.
    int MemberOf(const QString& name) const;
    // The tag text of a name's member: the name and its arguments joined by
    // "|--|" (numbers in decimal, flags as True/False).
    QString Tag(const QString& name) const;

    // The member's timer event: disables the member and dispatches.
    void Fire(int member);

private:
    struct Member {
        QString name;
        QString tag;
        std::vector<rt::Value> args;
        int timer = 0;  // loop timer id; 0 when idle
    };
    void Dispatch(const Member& call);

    Handlers handlers_;
    std::vector<Member> members_;      // member 0 exists and is never used
    QMap<QString, int> mDeferTimers;   // name -> member index
};
