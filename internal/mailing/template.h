#pragma once
// The plain text template engine of the notification mails, a subset of Go's text/template over
// the mail's variables (all of them text):
//   {{.Name}}, {{.}}, {{$}}, {{$.Name}}       a value, inserted as it is (no HTML escaping)
//   {{if .X}} {{else if .Y}} {{else}} {{end}}  an empty text is false
//   {{with .X}} ... {{else}} ... {{end}}       "." is the value inside, when not empty
//   {{range .}} ... {{else}} ... {{end}}       each variable's value in name order
//   {{/* comment */}}, "{{- " and " -}}"       trim markers remove the whitespace beside them
// Anything else is a failure naming its line. Templates are read from disk at every run, so an
// operator's edit counts for the next mail.

#include <filesystem>
#include <map>
#include <string>

#include "internal/corvik_errors/result.h"

namespace corvik::mailing {

using TemplateVars = std::map<std::string, std::string, std::less<>>;

// Parses and runs `text`; a malformed action or an unknown variable fails with "<line>: <what>".
Result<std::string> executeTemplate(std::string_view text, const TemplateVars& vars);

// Reads and runs one template file; logs "Cannot parse template" (a missing file included) or
// "Cannot execute template" at error level. Failures read "template: <file>:<line>: <what>".
Result<std::string> runTemplate(const std::filesystem::path& file, const TemplateVars& vars);

}  // namespace corvik::mailing
