/*
 * Keeps Tag texts and the loaded mark as dynamic properties, and drives form timers through a
 * message window. A Timer registers with its FormWindow for an id, and Apply arms or kills the
 * matching window timer when one of its conditions changes. WM_TIMER comes back through BaseProc,
 * which finds the timer by that id and calls Fire. A Timer unregisters from its form in its
 * destructor, so the FormWindow must outlive it.
 */
#include "platform/forms/controls.h"

#include <QCoreApplication>

namespace plat::forms {

QString Tag(const QObject* control) { return control ? control->property("Tag").toString() : QString(); }

void SetTag(QObject* control, const QString& text) {
    if (control) control->setProperty("Tag", text);
}

// ---- a form's Load -------------------------------------------------------------------

QEvent::Type FormLoadEvent() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

bool FormLoaded(const QObject* form) { return form && form->property("FormLoaded").toBool(); }

void LoadForm(QObject* form) {
    if (!form || FormLoaded(form)) return;
    // Marked before the event goes out, so a Load handler that shows the form or calls LoadForm
    // again does not start a second load.
    form->setProperty("FormLoaded", true);
    QEvent load(FormLoadEvent());
    QCoreApplication::sendEvent(form, &load);
}

bool IsFormLoad(QObject* form, QEvent* event) {
    if (!form || !event) return false;
    // sendEvent is synchronous: the nested FormLoadEvent passes the filter and yields true there,
    // then this Show itself yields false.
    if (event->type() == QEvent::Show && !FormLoaded(form)) LoadForm(form);
    return event->type() == FormLoadEvent();
}

// ---- FormWindow ---------------------------------------------------------------------

FormWindow::FormWindow() {
    hwnd_ = plat::CreateMessageWindow([this](const plat::Msg& m) { return BaseProc(m); });
}

FormWindow::~FormWindow() {
    for (auto& [id, t] : timers_) t->running_ = false;
    plat::DestroyWindow(hwnd_);  // also ends its window timers
}

void FormWindow::Activate() {
    if (active_) return;
    active_ = true;
    for (auto& [id, t] : timers_) t->Apply();
}

void FormWindow::Deactivate() {
    active_ = false;
    for (auto& [id, t] : timers_) t->Apply();
}

plat::WPARAM FormWindow::Register(Timer* t) {
    plat::WPARAM id = nextId_++;
    timers_[id] = t;
    return id;
}

void FormWindow::Unregister(plat::WPARAM id) {
    plat::KillTimer(hwnd_, id);
    timers_.erase(id);
}

plat::LRESULT FormWindow::BaseProc(const plat::Msg& m) {
    if (m.message == plat::WM_TIMER) {
        auto it = timers_.find(m.wParam);
        if (it != timers_.end()) {
            it->second->Fire();
            return 0;
        }
    }
    // A WM_TIMER whose id no Timer holds also ends up here, so the form's procedure can serve
    // window timers of its own.
    return proc_ ? proc_(m) : 0;
}

// ---- Timer ------------------------------------------------------------------------------

Timer::Timer(FormWindow& form, const QString& name, std::uint32_t intervalMs, bool enabled, QObject* parent)
    : QObject(parent), form_(form), interval_(intervalMs), enabled_(enabled) {
    setObjectName(name);
    id_ = form_.Register(this);
    Apply();
}

Timer::~Timer() { form_.Unregister(id_); }

void Timer::SetEnabled(bool on) {
    if (on == enabled_) return;
    enabled_ = on;
    Apply();
}

void Timer::SetInterval(std::uint32_t ms) {
    interval_ = ms;
    // Without clearing running_, Apply would see the timer as armed already: going from 1000 to
    // 250 ms would leave it ticking every 1000.
    if (running_) {  // restart the count
        plat::KillTimer(form_.hWnd(), id_);
        running_ = false;
    }
    Apply();
}

void Timer::SetOnTimer(std::function<void()> handler) {
    onTimer_ = std::move(handler);
    Apply();
}

int Timer::Index() const {
    QVariant v = property("Index");
    return v.isValid() ? v.toInt() : -1;
}

void Timer::Apply() {
    bool want = form_.Active() && enabled_ && interval_ > 0 && onTimer_;
    if (want && !running_) {
        // Takes SetTimer's result, so a timer that could not be armed is tried again at the next
        // Apply.
        running_ = plat::SetTimer(form_.hWnd(), id_, interval_);
    } else if (!want && running_) {
        plat::KillTimer(form_.hWnd(), id_);
        running_ = false;
    }
}

void Timer::Fire() {
    if (!running_) return;  // a tick queued before the timer was stopped
    // A handler may remove itself; the call holds its own copy.
    if (!onTimer_) return;
    const std::function<void()> handler = onTimer_;
    // No member is touched after this call, here or in BaseProc, because the handler may have
    // deleted the timer.
    handler();
}

}  // namespace plat::forms
