// Control arrays, Tag texts and form timers: the parts of the Windows form
// runtime that Qt Widgets has no direct counterpart for.
#pragma once

#include <QEvent>
#include <QObject>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "platform/core/winmsg.h"

namespace plat::forms {

// ---- Tag texts ---------------------------------------------------------------
// Every control carries a free text, its Tag (a dynamic property "Tag").
QString Tag(const QObject* control);
void SetTag(QObject* control, const QString& text);

// ---- a form's Load ---------------------------------------------------------------
// A form is loaded once: by its own load routine (LoadForm), or else by its
// first show, as a Windows form that is shown before it was loaded. The
// load sends the form a FormLoadEvent; controls that handle their form's
// Load watch for it with an event filter on the form (IsFormLoad).
QEvent::Type FormLoadEvent();
// Sends the form its FormLoadEvent unless it is loaded already.
void LoadForm(QObject* form);
bool FormLoaded(const QObject* form);
// For an event filter on a form: true when the event is the form's Load.
// The first show of a form that was not loaded loads it, so its Load
// arrives (as a FormLoadEvent of its own) before that show.
bool IsFormLoad(QObject* form, QEvent* event);

// ---- control arrays ------------------------------------------------------------
// Controls that share one name and are told apart by an Index (a dynamic
// property "Index" on each member). Members made at design time are added
// with Add; members loaded at run time are made by the factory, which
// should copy the properties of the design-time member as the Windows
// form runtime did (new members start hidden / disabled as that member says).
// The array does not own the members: their Qt parent does, except that
// Unload deletes the member it removes.
template <class T>
class ControlArray {
public:
    using Factory = std::function<T*(int index)>;

    explicit ControlArray(QString name = {}, Factory factory = {})
        : name_(std::move(name)), factory_(std::move(factory)) {}

    const QString& Name() const { return name_; }
    void SetFactory(Factory f) { factory_ = std::move(f); }

    // A design-time member.
    T* Add(int index, T* control) {
        control->setObjectName(name_);
        control->setProperty("Index", index);
        members_[index] = control;
        return control;
    }
    // The member with that index, or nullptr when none is loaded.
    T* operator()(int index) const {
        auto it = members_.find(index);
        return it == members_.end() ? nullptr : it->second;
    }
    bool Contains(int index) const { return members_.count(index) != 0; }
    // Loads a new member; nullptr when the index is taken or no factory.
    T* Load(int index) {
        if (Contains(index) || !factory_) return nullptr;
        T* c = factory_(index);
        if (!c) return nullptr;
        return Add(index, c);
    }
    // Unloads (deletes) a member loaded at run time. The lowest design-time
    // member cannot be unloaded, as in the Windows form runtime.
    bool Unload(int index) {
        auto it = members_.find(index);
        if (it == members_.end() || index == designIndex()) return false;
        T* c = it->second;
        members_.erase(it);
        delete c;
        return true;
    }
    int Count() const { return static_cast<int>(members_.size()); }
    int LBound() const { return members_.empty() ? 0 : members_.begin()->first; }
    int UBound() const { return members_.empty() ? -1 : members_.rbegin()->first; }
    std::vector<int> Indexes() const {
        std::vector<int> v;
        for (auto& [i, c] : members_) v.push_back(i);
        return v;
    }

private:
    int designIndex() const { return members_.empty() ? -1 : members_.begin()->first; }
    QString name_;
    Factory factory_;
    std::map<int, T*> members_;
};

// ---- form timers ------------------------------------------------------------------
class Timer;

// The message window behind a form. Its base window procedure runs the
// form's timers on WM_TIMER and hands every other message to the form's
// own procedure; hooks that others install on hWnd() sit above it.
class FormWindow {
public:
    FormWindow();
    ~FormWindow();
    FormWindow(const FormWindow&) = delete;
    FormWindow& operator=(const FormWindow&) = delete;

    plat::HWND hWnd() const { return hwnd_; }
    // The form's own procedure for messages that are not its timers'.
    void SetProc(plat::WndProc proc) { proc_ = std::move(proc); }
    // Timers run only once the form is loaded: before Activate, enabling a
    // timer only records it.
    void Activate();
    bool Active() const { return active_; }
    // Stops every timer (the form is unloading); they stay enabled.
    void Deactivate();

private:
    friend class Timer;
    plat::WPARAM Register(Timer* t);
    void Unregister(plat::WPARAM id);
    plat::LRESULT BaseProc(const plat::Msg& m);

    plat::HWND hwnd_ = 0;
    plat::WndProc proc_;
    bool active_ = false;
    plat::WPARAM nextId_ = 1;
    std::map<plat::WPARAM, Timer*> timers_;
};

// A timer control: a window timer of the form, ticking every Interval ms
// while Enabled (an Interval of 0 keeps it still). Setting Interval
// restarts the count; enabling an enabled timer changes nothing. A timer
// without a handler keeps its Enabled and Interval but arms no window timer:
// its ticks would do nothing, and an idle program must not wake for them.
// Giving it a handler starts its count.
class Timer : public QObject {
    Q_OBJECT
public:
    Timer(FormWindow& form, const QString& name, std::uint32_t intervalMs, bool enabled,
          QObject* parent = nullptr);
    ~Timer() override;

    bool Enabled() const { return enabled_; }
    void SetEnabled(bool on);
    std::uint32_t Interval() const { return interval_; }
    void SetInterval(std::uint32_t ms);
    // The index within its control array, -1 when it is in none.
    int Index() const;
    // The window-timer id on the form's window.
    plat::WPARAM Id() const { return id_; }
    // Whether a window timer is running for it now.
    bool Running() const { return running_; }

    // The Timer event; empty means the control has no handler.
    void SetOnTimer(std::function<void()> handler);

private:
    friend class FormWindow;
    void Apply();
    void Fire();

    FormWindow& form_;
    plat::WPARAM id_;
    std::uint32_t interval_;
    bool enabled_;
    bool running_ = false;
    std::function<void()> onTimer_;
};

}  // namespace plat::forms
