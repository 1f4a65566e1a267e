#pragma once

// The rules the project sheets apply to what the developer types: names
// trimmed of spaces and tabs, a project name that must be one plain folder
// name, and port numbers read exactly as typed.

#include <cstdint>
#include <optional>
#include <string>

namespace QMProjectSheetRules {

// The text without the spaces and tabs around it; line breaks stay.
std::string trimmed(const std::string& text);

// Why a (trimmed) name cannot name a project folder, or none when it can or
// is empty: it must be one plain path component (not "." or "..", without
// "/", NUL or other control characters). Control characters are shown as
// replacement marks in the message.
std::optional<std::string> nameProblem(const std::string& name);

// A base-10 integer read exactly as typed (no trimming): an optional "+" or
// "-" and one or more digits, within 64 bits. None for anything else.
std::optional<std::int64_t> integer(const std::string& text);

// The port the text names: an integer from 1 to 65535, else none.
std::optional<std::int64_t> port(const std::string& text);

}  // namespace QMProjectSheetRules
