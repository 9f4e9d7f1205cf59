// JSON text for values, by the rules of the wire: what a program reads from
// its user or a file and passes as call arguments, and how it shows results.
//
// ParseJson reads what the wire reads: every number becomes a double, every
// string a text (a JSON document holds no integers or byte strings), nesting
// goes up to 10000 levels, and bytes that are not UTF-8 become U+FFFD.
// ToJson writes what the wire writes: compact, object keys in byte order,
// integers as integers, byte strings as their standard Base64 text, and
// <, > and & escaped as \u003c, \u003e and \u0026. Pure functions, safe from
// any number of threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "velmor/ipc/error.hpp"
#include "velmor/ipc/export.hpp"
#include "velmor/ipc/value.hpp"

namespace velmor::ipc {

// One JSON value, with JSON whitespace allowed around it. Fails with an
// error naming what was wrong and its byte offset in `text`
// ("invalid character 'x' at offset 3, expected ..."): malformed JSON, text
// after the value, nesting deeper than 10000 levels, or a number too large
// for a double.
VELMOR_IPC_EXPORT std::expected<Value, Error> ParseJson(std::string_view text);

// The compact JSON text of `value`. Fails only for a NaN or an infinite
// double, which JSON cannot hold.
VELMOR_IPC_EXPORT std::expected<std::string, Error> ToJson(const Value& value);

}  // namespace velmor::ipc
