#pragma once
// The plain text template engine of the notification mails: "{{.Name}}" is replaced by the value
// of the variable Name, inserted as it is (no HTML escaping). Templates are read from disk at every
// run, so the restored files are what counts.

#include <filesystem>
#include <map>
#include <string>

#include "internal/corvik_errors/result.h"

namespace corvik::mailing {

using TemplateVars = std::map<std::string, std::string, std::less<>>;

// Parses `text`; a malformed action or an unknown variable fails.
Result<std::string> executeTemplate(std::string_view text, const TemplateVars& vars);

// Reads and runs one template file; logs "Cannot parse template" (a missing file included) or
// "Cannot execute template" at error level.
Result<std::string> runTemplate(const std::filesystem::path& file, const TemplateVars& vars);

}  // namespace corvik::mailing
