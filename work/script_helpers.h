#pragma once
// Lua snippets shared by the server-side scripts that rewrite a stored job record.
//
// The scripts' JSON encoder keeps 14 significant digits and picks its own member order and
// escapes, so a record that went through decode and encode comes back with other arguments. A
// script that changes a record decodes it only to read members and edits the stored text instead.

#include <string>

namespace corvik::work::scripts {

// Defines the local function withMembers(text, updates). `text` is a JSON object's text; `updates`
// a list of {name, json text} pairs. Every top-level member of one of these names is dropped and,
// for each pair that has a text, `"name":text` is appended; every other member keeps its bytes.
// A pair without a text ({name}) only drops the member. Prepend it to a script's source.
const std::string& withMembersLua();

}  // namespace corvik::work::scripts
