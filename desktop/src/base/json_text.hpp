// JSON as text: writing it without throwing, and the nesting guard read before parsing. Pure; any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {

// JSON text of value with invalid UTF-8 replaced, never throwing. A value made by
// preformatted_json is written as the text it carries.
std::string to_json_text(const nlohmann::json& value);

// A reply value that the operation wrote as JSON text itself, so that the page sees its members
// in the order written. text must be valid JSON.
nlohmann::json preformatted_json(const std::string& text);

// True when arrays and objects in text nest more than limit levels deep (brackets inside strings
// do not count). Copying, serialising and destroying JSON recurse once a level, so text that
// nests deeper than its readers expect is refused before it is parsed or kept.
bool json_nests_deeper_than(std::string_view text, std::size_t limit);

}  // namespace shell
