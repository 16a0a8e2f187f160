/*
 * Runs named operations later, on a timer of the message loop. DeferCall stores the arguments in
 * the name's member and starts its timer; the timer calls Fire, which makes the member idle and
 * passes a copy to Dispatch, where the name selects the handler. A member stays in place once
 * created, so its index remains valid for the life of the object.
 */
#include "service/client_server/deferred_calls.h"

#include "platform/core/winmsg.h"
#include "service/host/mmain.h"

namespace {
// Used only to build the tag. Handlers get their arguments from the stored vector, so an argument
// that contains this text does no harm.
const QString kSeparator = QStringLiteral("|--|");
}

// The placeholder makes real members start at 1, which leaves 0 free to mean an unknown name in
// the map lookups.
DeferredCalls::DeferredCalls(Handlers handlers) : handlers_(std::move(handlers)) { members_.resize(1); }

// The timer callbacks hold this object's pointer, so none may stay in the loop after it is gone.
DeferredCalls::~DeferredCalls() {
    for (Member& m : members_)
        if (m.timer) plat::Loop().RemoveTimer(m.timer);
}

void DeferredCalls::DeferCall(const QString& name, std::vector<rt::Value> args, std::uint32_t interval) {
    int index = mDeferTimers.value(name, 0);
    if (index == 0) {
        index = static_cast<int>(members_.size());
        members_.push_back(Member{name, {}, {}, 0});
        mDeferTimers.insert(name, index);
    }
    // Taken after the push_back above, which may move the elements and would leave an earlier
    // reference dangling.
    Member& m = members_[static_cast<size_t>(index)];
    QString tag = name;
    // DeferPlay of a.wav with online true and overlap false gives
    // DoPlay|--|a.wav|--|True|--|False.
    for (const rt::Value& a : args) tag += kSeparator + a.ToText();
    m.tag = tag;
    m.args = std::move(args);
    MMain::LogDebug("DeferCall " + tag);
    // Dropping the old timer restarts the full interval, so repeated requests push the call back.
    // The callback captures the index and not a reference, because members_ may grow before it
    // fires.
    if (m.timer) plat::Loop().RemoveTimer(m.timer);
    m.timer = plat::Loop().AddTimer(interval, [this, index] { Fire(index); });
}

// Two states reported within 50 ms share one member, so only the second reaches the handler.
void DeferredCalls::DeferNotifyState(std::int32_t state, const QString& text) {
    DeferCall("NotifyState", {rt::Value(state), rt::Value(text)}, 50);
}

void DeferredCalls::DeferCallTo(const QString& number) { DeferCall("CallTo", {rt::Value(number)}, 1); }

void DeferredCalls::DeferPlay(const QString& file, bool online, bool overlap) {
    DeferCall("DoPlay", {rt::Value(file), rt::Value(online), rt::Value(overlap)}, 1);
}

void DeferredCalls::DeferPausePlay() { DeferCall("DoPausePlay", {}, 1); }

void DeferredCalls::DeferResumePlay() { DeferCall("DoResumePlay", {}, 1); }

void DeferredCalls::DeferCheckDevice(std::int16_t option) { DeferCall("CheckDevice", {rt::Value(option)}, 1); }

// Only the timer goes; the member, its tag and its arguments stay for the next use of the name.
void DeferredCalls::Cancel(const QString& name) {
    int index = mDeferTimers.value(name, 0);
    if (index == 0) return;
    Member& m = members_[static_cast<size_t>(index)];
    if (m.timer) plat::Loop().RemoveTimer(m.timer);
    m.timer = 0;
}

bool DeferredCalls::Pending(const QString& name) const {
    int index = mDeferTimers.value(name, 0);
    return index != 0 && members_[static_cast<size_t>(index)].timer != 0;
}

int DeferredCalls::MemberOf(const QString& name) const { return mDeferTimers.value(name, 0); }

QString DeferredCalls::Tag(const QString& name) const {
    int index = mDeferTimers.value(name, 0);
    return index == 0 ? QString() : members_[static_cast<size_t>(index)].tag;
}

void DeferredCalls::Fire(int member) {
    if (member <= 0 || member >= static_cast<int>(members_.size())) return;
    Member& m = members_[static_cast<size_t>(member)];
    if (m.timer) plat::Loop().RemoveTimer(m.timer);  // each deferral fires once
    m.timer = 0;
    // The copy also protects against a handler that defers a new name: members_ may then grow and
    // move, which would invalidate m.
    Member call = m;  // the handler may defer the same name again
    Dispatch(call);
}

void DeferredCalls::Dispatch(const Member& call) {
    // A missing argument reads as an empty Value instead of running past the end.
    auto arg = [&call](size_t i) { return i < call.args.size() ? call.args[i] : rt::Value(); };
    try {
        if (call.name == "CallTo") {
            if (handlers_.CallTo) handlers_.CallTo(arg(0).ToText());
        } else if (call.name == "DoPlay") {
            if (handlers_.DoPlay) handlers_.DoPlay(arg(0).ToText(), arg(1).ToBoolean(), arg(2).ToBoolean());
        } else if (call.name == "CheckDevice") {
            if (handlers_.optDeviceOpts_Click) handlers_.optDeviceOpts_Click(arg(0).ToInteger());
        } else if (call.name == "DoResumePlay") {
            if (handlers_.DoResumePlay) handlers_.DoResumePlay();
        } else if (call.name == "DoPausePlay") {
            if (handlers_.DoPausePlay) handlers_.DoPausePlay();
        } else if (call.name == "NotifyState") {
            if (handlers_.NotifyState) handlers_.NotifyState(arg(0).ToLong(), arg(1).ToText());
        } else if (handlers_.showMsg) {
            handlers_.showMsg(QString::fromUtf8("延后调用配置错误"), true);
        }
    } catch (const rt::VbError& e) {
        // A handler's VbError ends here as a log line, since the code that asked for the call has
        // long returned.
        MMain::LogText("deferred call " + call.tag + " failed: " + e.Description());
    }
}
