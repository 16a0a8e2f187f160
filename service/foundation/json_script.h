// cJSONScript runs small scripts written as JSON: a top-level array of
// texts, which are output as they stand, and command objects (alert, input,
// switch, set, get, if, return). Commands it does not know are written back
// as placeholders "<%NAME(arguments)%>" for whoever reads the output.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

#include "service/foundation/dictionary.h"
#include "service/foundation/value.h"

class cJSONScript {
public:
    static constexpr std::int32_t kMaxDepth = 40;

    // The output text of a script; a parse error shows the parser's error
    // text in a message box titled "Parser Error" and gives the empty text.
    QString Eval(const QString& sJSON);
    // The output text of one JSON value.
    QString ExecCommand(const rt::Value& obj);

    // The input box of "input": prompt, title, default; gives what the user
    // typed (the empty text on cancel). Unset, the default answer is taken,
    // as for every box of a service without a window.
    std::function<QString(const QString& prompt, const QString& title, const QString& defaultText)> InputBox;

private:
    QString arg(const rt::Value& command, const char* key);
    QString runCommand(const QString& name, const rt::Value& value);
    Dictionary& variables();

    std::int32_t depth_ = 0;
    std::shared_ptr<Dictionary> variables_;
};
