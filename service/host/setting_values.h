// The kinds of value the known settings take, and the check that a value
// converts to its setting's kind before it enters the session settings.
#pragma once

#include <QString>
#include <memory>
#include <optional>

#include "service/foundation/value.h"

class Dictionary;

namespace SettingValues {

enum class Kind { Number, Boolean, Real, Text };

// The kind of a setting the service reads (the key compared without regard
// to letter case); none for any other key.
std::optional<Kind> KindOf(const QString& key);

// Whether `value` converts to the kind of `key`; a key the service does not
// read takes any value.
bool Converts(const QString& key, const rt::Value& value);

// Whether the value of `key` is a secret: never written in clear to a trace
// or a file.
bool IsSecret(const QString& key);

// The value's text as traces and configs.log show it: "***" for a secret,
// the type name for a value without a text form.
QString Shown(const QString& key, const rt::Value& value);

// Whether every value of `config` converts; each one that does not is traced.
bool AllConvert(const Dictionary& config);

// A copy of `config` without the values that do not convert, each of which
// is traced.
std::shared_ptr<Dictionary> Convertible(const Dictionary& config);

}  // namespace SettingValues
