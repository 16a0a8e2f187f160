/*
 * Runs a small command language written as JSON and returns the text it produces. Eval parses the
 * script and passes its parts to ExecCommand, which turns plain values into text and joins the
 * results of arrays and objects. Each key of an object is a command name for runCommand, whose
 * arguments go through arg back into ExecCommand, so commands can be nested. Commands run in the
 * order of the tree and share the variables, so a "set" has to come before the "get" that reads
 * it.
 */
#include "service/foundation/json_script.h"

#include "platform/core/prompter.h"
#include "service/foundation/collection.h"
#include "service/foundation/errors.h"
#include "service/foundation/json.h"
#include "service/foundation/string_builder.h"

namespace {

constexpr int kErrObjectRequired = 424;

// The command's arguments: an object, else the run-time's "Object required".
std::shared_ptr<Dictionary> argumentsOf(const rt::Value& value) {
    auto d = value.As<Dictionary>();
    if (!d) throw rt::VbError(kErrObjectRequired, QStringLiteral("Object required"));
    return d;
}

}  // namespace

// Created on first use and not cleared by Eval, so a variable set by one script can be read by the
// next.
Dictionary& cJSONScript::variables() {
    if (!variables_) variables_ = std::make_shared<Dictionary>();
    return *variables_;
}

QString cJSONScript::Eval(const QString& sJSON) {
    rt::ObjectRef tree = JSON::ParseJson(sJSON);
    QString errors = JSON::GetJsonErrors();
    // One message is enough to stop the script: a partly read tree is discarded before any of its
    // commands has run.
    if (!errors.isEmpty() || !tree) {
        plat::MessageBox(plat::Prompt{errors, QStringLiteral("Parser Error"), plat::MB_OK, plat::IDOK, plat::MB_ICONWARNING});
        return {};
    }
    cStringBuilder out;
    if (auto list = std::dynamic_pointer_cast<rt::Collection>(tree)) {
        // Collections count from 1, while the dictionary loops below start at 0.
        for (std::int32_t i = 1; i <= list->Count(); ++i) {
            const rt::Value& e = list->At(i);
            if (e.IsNull()) out.Append(QStringLiteral("null"));
            else if (e.IsString() || e.Type() == rt::VType::Date) out.Append(e.ToText());
            else out.Append(ExecCommand(e));
        }
    } else {
        // A top-level object is one command object.
        out.Append(ExecCommand(rt::Value(tree)));
    }
    return out.Tostring();
}

QString cJSONScript::ExecCommand(const rt::Value& obj) {
    // The destructor counts the level down on each way out, exceptions included; a missed
    // decrement would shrink the depth left for later calls.
    struct Level {
        std::int32_t& d;
        explicit Level(std::int32_t& depth) : d(depth) { ++d; }
        ~Level() { --d; }
    } level(depth_);
    // The error becomes part of the output text and is not raised, so commands around it still
    // run.
    if (depth_ > kMaxDepth) return QStringLiteral("ERROR: Nesting level exceeded.");
    switch (obj.Type()) {
        case rt::VType::Null: return QStringLiteral("null");
        case rt::VType::String:
        case rt::VType::Date: return obj.ToText();
        case rt::VType::Boolean: return obj.BoolRef() ? QStringLiteral("true") : QStringLiteral("false");
        case rt::VType::Integer:
        case rt::VType::Long:
        case rt::VType::Decimal:
        // A decimal comma becomes a point, so 1,5 is put out as 1.5.
        case rt::VType::Double: return obj.ToText().replace(',', '.');
        case rt::VType::Object: break;
        default: return {};
    }
    if (auto list = obj.As<rt::Collection>()) {
        cStringBuilder out;
        for (std::int32_t i = 1; i <= list->Count(); ++i) out.Append(ExecCommand(list->At(i)));
        return out.Tostring();
    }
    auto dict = obj.As<Dictionary>();
    if (!dict) return {};
    cStringBuilder out;
    // Command names are lowered here, so "Alert" and "alert" are the same command. Argument names
    // are looked up as written.
    for (std::int32_t i = 0; i < dict->Count(); ++i)
        out.Append(runCommand(dict->KeyAt(i).ToText().toLower(), dict->ItemAt(i)));
    return out.Tostring();
}

// An argument of a command object, evaluated; a missing one is the empty text.
QString cJSONScript::arg(const rt::Value& command, const char* key) {
    // Raises error 424 when the command's value is not an object. The argument is evaluated anew
    // on each call, so commands nested in it take effect each time.
    auto d = argumentsOf(command);
    rt::Value k(QString::fromLatin1(key));
    if (!d->Exists(k)) return {};
    return ExecCommand(d->Item(k));
}

QString cJSONScript::runCommand(const QString& name, const rt::Value& value) {
    if (name == QLatin1String("alert")) {
        QString message = arg(value, "message"), title = arg(value, "title");
        plat::MessageBox(plat::Prompt{message, title, plat::MB_OK, plat::IDOK, plat::MB_ICONINFORMATION});
        return {};
    }
    if (name == QLatin1String("input")) {
        QString prompt = arg(value, "prompt"), title = arg(value, "title"), def = arg(value, "default");
        // Without an InputBox handler the default text serves as the answer.
        return InputBox ? InputBox(prompt, title, def) : def;
    }
    if (name == QLatin1String("switch")) {
        auto d = argumentsOf(value);
        QString c = arg(value, "case").toLower();
        rt::Value items = d->Item(rt::Value("items"));
        if (auto list = items.As<rt::Collection>()) {
            // The first matching item wins, ignoring case, and only its "return" is evaluated.
            for (std::int32_t i = 1; i <= list->Count(); ++i) {
                const rt::Value& item = list->At(i);
                if (arg(item, "case").toLower() == c) return arg(item, "return");
            }
        }
        return arg(value, "default");
    }
    if (name == QLatin1String("set")) {
        QString n = arg(value, "name"), v = arg(value, "value");
        variables().Item(rt::Value(n), rt::Value(v));
        return {};
    }
    if (name == QLatin1String("get")) {
        QString n = arg(value, "name");
        // An empty text counts as not set and gives the default.
        QString v = ExecCommand(variables().Item(rt::Value(n)));
        return v.isEmpty() ? arg(value, "default") : v;
    }
    if (name == QLatin1String("if")) {
        QString a = arg(value, "value1"), b = arg(value, "value2"), type = arg(value, "type");
        bool result = false;
        // Only "eq" ignores case. The others compare as text, not as numbers: "10" gt "9" is false
        // because "1" sorts before "9". An unknown type counts as false.
        if (type == QLatin1String("eq")) result = a.compare(b, Qt::CaseInsensitive) == 0;
        else if (type == QLatin1String("gt")) result = a.compare(b) > 0;
        else if (type == QLatin1String("lt")) result = a.compare(b) < 0;
        else if (type == QLatin1String("gte")) result = a.compare(b) >= 0;
        else if (type == QLatin1String("lte")) result = a.compare(b) <= 0;
        // Only the chosen branch is evaluated, so commands in the other one have no effect.
        return arg(value, result ? "true" : "false");
    }
    if (name == QLatin1String("return")) return value.IsString() ? value.StringRef() : ExecCommand(value);
    // Unknown: a placeholder for whoever reads the output.
    QString args;
    // {"foo":{"a":"x","b":2}} gives <%FOO(x,2)%>: the argument names are left out. A value that is
    // neither text nor object leaves the brackets empty.
    if (value.IsString()) {
        args = value.StringRef();
    } else if (auto d = value.As<Dictionary>()) {
        QStringList parts;
        for (std::int32_t i = 0; i < d->Count(); ++i) {
            const rt::Value& item = d->ItemAt(i);
            parts << (item.IsString() ? item.StringRef() : ExecCommand(item));
        }
        args = parts.join(',');
    }
    return QStringLiteral("<%") + name.toUpper() + '(' + args + QStringLiteral(")%>");
}
