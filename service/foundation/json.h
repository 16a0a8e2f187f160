// JSON: the service's one JSON reader. Lenient: comments, bare and
// single-quoted keys, single-quoted strings and missing commas are accepted.
// It never raises; problems are collected as messages in the module's error
// text, and the object or array being read ends where the problem is.
#pragma once

#include <QString>

#include "service/foundation/collection.h"
#include "service/foundation/dictionary.h"
#include "service/foundation/value.h"

namespace JSON {

// Deepest nesting of objects and arrays read; deeper input ends the reading
// with a message.
constexpr int kMaxDepth = 512;

// A Dictionary (compare mode 0) for a top-level object, a Collection for a
// top-level array, no object (null) when the text, after blanks and
// comments, starts with neither "{" nor "[". Strings are texts, numbers
// decimals, true/false Booleans, null the Null value.
rt::ObjectRef ParseJson(const QString& text);

// The messages of the last ParseJson, each ending in CR LF ("Invalid JSON"
// alone when there was no object or array); empty when nothing went wrong.
QString GetJsonErrors();

}  // namespace JSON
