#include "internal/mailing/template.h"

#include <fstream>
#include <sstream>

#include "internal/corvik_logs/log.h"

namespace corvik::mailing {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return !std::isdigit(static_cast<unsigned char>(s.front()));
}

// One piece of a parsed template: literal text or a variable name.
struct Piece {
  bool variable;
  std::string_view text;
};

Result<std::vector<Piece>> parse(std::string_view text) {
  std::vector<Piece> pieces;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      pieces.push_back({false, text.substr(pos)});
      break;
    }
    if (open > pos) pieces.push_back({false, text.substr(pos, open - pos)});
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return fail("unclosed action");
    std::string_view action = trim(text.substr(open + 2, close - open - 2));
    if (action.size() < 2 || action.front() != '.' || !isIdentifier(action.substr(1))) {
      return fail("unexpected \"" + std::string(action) + "\" in command");
    }
    pieces.push_back({true, action.substr(1)});
    pos = close + 2;
  }
  return pieces;
}

}  // namespace

Result<std::string> executeTemplate(std::string_view text, const TemplateVars& vars) {
  auto pieces = parse(text);
  if (!pieces.ok()) return pieces.error();
  std::string out;
  for (const Piece& p : *pieces) {
    if (!p.variable) {
      out += p.text;
      continue;
    }
    auto it = vars.find(p.text);
    if (it == vars.end()) return fail("can't evaluate field " + std::string(p.text));
    out += it->second;
  }
  return out;
}

Result<std::string> runTemplate(const std::filesystem::path& file, const TemplateVars& vars) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream buf;
  if (in) buf << in.rdbuf();
  if (!in) {
    Error e("open " + file.string() + ": no such file or directory");
    log::error().err(e).msg("Cannot parse template");
    return e;
  }
  std::string text = buf.str();
  auto pieces = parse(text);
  if (!pieces.ok()) {
    Error e = Error::wrap("template: " + file.filename().string(), pieces.error());
    log::error().err(e).msg("Cannot parse template");
    return e;
  }
  auto out = executeTemplate(text, vars);
  if (!out.ok()) {
    Error e = Error::wrap("template: " + file.filename().string(), out.error());
    log::error().err(e).msg("Cannot execute template");
    return e;
  }
  return out;
}

}  // namespace corvik::mailing
