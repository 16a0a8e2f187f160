// The main form's log box: a read-only text box that keeps its last lines.
// Laying a line out costs far more than keeping it, and the window is hidden
// most of the time; so while the box cannot be seen its lines wait in a plain
// ring, and are laid out at once when it is shown or its text is read.
#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <deque>

class LogBox : public QPlainTextEdit {
public:
    // `maxLines`: how many lines the box keeps.
    LogBox(QWidget* parent, int maxLines);
    // Adds `text` and a line end at the end, scrolled into view.
    void Append(const QString& text);
    // The box's text, the lines still waiting too.
    QString toPlainText();
    void clear();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void layOutWaiting();
    int maxLines_;
    std::deque<QString> waiting_;  // each with its line end
    qsizetype waitingLines_ = 0;
};
