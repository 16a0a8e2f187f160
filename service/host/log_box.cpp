/*
 * Collects text appended while the box is hidden and puts it into the document in one insertion.
 * Append writes straight to a visible box, but flushes the queue first so that lines stay in
 * order. Showing the box or reading its text flushes it too, and clearing empties both queue and
 * document.
 */
#include "service/host/log_box.h"

#include <QShowEvent>
#include <QTextCursor>

namespace {
qsizetype linesIn(const QString& text) { return text.count(QLatin1Char('\n')); }
}  // namespace

LogBox::LogBox(QWidget* parent, int maxLines) : QPlainTextEdit(parent), maxLines_(maxLines) {
    // Every line ends with a line end, which leaves an empty last block.
    setMaximumBlockCount(maxLines + 1);
}

void LogBox::Append(const QString& text) {
    QString line = text + QLatin1Char('\n');
    if (!isVisible()) {
        // Text with inner line ends counts as several lines: "a\nb" adds 2.
        waitingLines_ += linesIn(line);
        waiting_.push_back(std::move(line));
        // What the box would drop anyway need not wait.
        while (waiting_.size() > 1 && waitingLines_ - linesIn(waiting_.front()) >= maxLines_) {
            // Entries go whole, and only while the rest still fill the box. With maxLines_ 3 and
            // entries of 2, 1 and 2 lines, 5 - 2 = 3, so the first goes.
            waitingLines_ -= linesIn(waiting_.front());
            waiting_.pop_front();
        }
        return;
    }
    layOutWaiting();
    moveCursor(QTextCursor::End);
    insertPlainText(line);
    moveCursor(QTextCursor::End);
    ensureCursorVisible();
}

QString LogBox::toPlainText() {
    layOutWaiting();
    return QPlainTextEdit::toPlainText();
}

void LogBox::clear() {
    waiting_.clear();
    waitingLines_ = 0;
    QPlainTextEdit::clear();
}

void LogBox::showEvent(QShowEvent* event) {
    layOutWaiting();
    QPlainTextEdit::showEvent(event);
}

void LogBox::layOutWaiting() {
    if (waiting_.empty()) return;
    QString all;
    qsizetype size = 0;
    for (const QString& l : waiting_) size += l.size();
    all.reserve(size);
    for (const QString& l : waiting_) all += l;
    waiting_.clear();
    waitingLines_ = 0;
    // insertPlainText writes at the cursor and replaces a selection; moving to the end prevents
    // both.
    moveCursor(QTextCursor::End);
    insertPlainText(all);
    moveCursor(QTextCursor::End);
    ensureCursorVisible();
}
