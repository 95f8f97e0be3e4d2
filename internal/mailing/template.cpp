/*
 * Turns a template's text into output in three passes. First, lex splits the text into literal
 * text and action items, applying trim markers and dropping comments. Next, Parser builds a tree
 * of print, if, with and range nodes from those items, pairing each else and end with its block.
 * Then Runner walks the tree against the variables map and appends to one output string. Items and
 * nodes hold string_views into the template text, and values hold views into the map, so both must
 * outlive parsing and running, as they do within each public entry point.
 */
#include "internal/mailing/template.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "internal/corvik_logs/log.h"

namespace corvik::mailing {
namespace {

// The only whitespace the syntax trims and splits on; any other character, a form feed for one,
// stays part of a word.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// True for a non-empty run of letters, digits and underscores that does not start with a digit:
// "Name_2" passes, while "2x" and "a-b" fail. It checks the field name after the dot of an
// operand.
bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return !std::isdigit(static_cast<unsigned char>(s.front()));
}

// Splits an action's body on runs of whitespace and drops empty pieces, so "  if   .X " gives
// {"if", ".X"}; the views point into `s`.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Builds the failure text "<line>: <what>", e.g. at(3, "unclosed action") fails with "3: unclosed
// action".
Failure at(int line, std::string what) {
  return fail(std::to_string(line) + ": " + what);
}

// ---- lexing: text and actions, with trim markers and comments applied ------------------------

struct Item {
  // False for literal text between actions, true for an action's body; comments never become
  // items.
  bool action = false;
  std::string_view text;  // literal text, or the action's words without delimiters and markers
  // The 1-based line on which the text, or the action's opening braces, starts.
  int line = 1;
};

// Each round takes the literal text up to the next "{{", trims it as the markers on either side
// ask, then finds where the action ends and records its body. `line` counts every newline consumed
// so far, so each item carries the line it starts on.
Result<std::vector<Item>> lex(std::string_view t) {
  std::vector<Item> items;
  size_t pos = 0;
  int line = 1;
  bool trimNext = false;  // the previous action ended in " -}}"
  auto lines = [](std::string_view s) {
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  };
  // The condition uses <= because pos can equal the size right after a final "}}"; that round
  // finds no "{{" and breaks, and the loop ends only there or on a failure.
  while (pos <= t.size()) {
    size_t open = t.find("{{", pos);
    std::string_view text = t.substr(pos, open == std::string_view::npos ? t.npos : open - pos);
    const int textLine = line;
    // Newlines are counted before trimming, so whitespace removed by a marker still advances the
    // line numbers of later items.
    line += lines(text);
    if (trimNext) {
      while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    }
    if (open == std::string_view::npos) {
      // The tail after the last action is kept only if trimming left something.
      if (!text.empty()) items.push_back({false, text, textLine});
      break;
    }
    // The first character after "{{".
    size_t inner = open + 2;
    // "{{- " trims the text before; "{{-3" would be a number, not a marker.
    if (inner + 1 < t.size() && t[inner] == '-' && isSpace(t[inner + 1])) {
      while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
      // Skips both the dash and the space after it, so the body or comment starts past the marker.
      inner += 2;
    }
    if (!text.empty()) items.push_back({false, text, textLine});
    // `line` now stands at the line of the "{{", because all text before it has been counted.
    const int actionLine = line;
    size_t close;
    std::string_view body;
    size_t first = inner;
    while (first < t.size() && isSpace(t[first])) ++first;
    const bool comment = t.compare(first, 2, "/*") == 0;
    if (comment) {
      size_t end = t.find("*/", first + 2);
      if (end == std::string_view::npos) return at(actionLine, "unclosed comment");
      size_t after = end + 2;
      while (after < t.size() && isSpace(t[after])) ++after;
      if (after < t.size() && t[after] == '-') ++after;
      if (t.compare(after, 2, "}}") != 0) {
        return at(actionLine, "comment ends before closing delimiter");
      }
      close = after;
    } else {
      // An ordinary action ends at the first "}}", so its body can never contain "}}".
      close = t.find("}}", inner);
      if (close == std::string_view::npos) return at(actionLine, "unclosed action");
      body = t.substr(inner, close - inner);
    }
    std::string_view raw = t.substr(inner, close - inner);
    // A trailing space and dash trims the next text's leading whitespace: "{{.X -}}\n  Hi" is
    // followed by "Hi". In "{{.X-}}" there is no space, so the dash stays part of the word and the
    // operand fails.
    trimNext = raw.size() >= 2 && raw.back() == '-' && isSpace(raw[raw.size() - 2]);
    // Only the action's body has the marker cut off; a comment's body is never used.
    if (trimNext && !comment) body.remove_suffix(2);
    if (!comment) items.push_back({true, body, actionLine});
    // Counts the newlines inside the whole action or comment, delimiters included, so the next
    // text's line is right.
    line += lines(t.substr(open, close + 2 - open));
    pos = close + 2;
  }
  return items;
}

// ---- parsing into a tree -----------------------------------------------------------------------

// What an action reads: "." (the current value), ".Name", "$" (the variables), "$.Name".
struct Operand {
  // Set by a leading '$': the operand reads from the template's top-level variables instead of the
  // current value.
  bool root = false;
  std::string field;  // empty: the value itself
};

struct Node {
  // kText copies `text`; kPrint evaluates `operand`; the other kinds also run `then` or
  // `otherwise`. An "else if" or "else with" becomes one nested node inside `otherwise`.
  enum class Kind { kText, kPrint, kIf, kWith, kRange } kind = Kind::kText;
  // A view into the template text, set only for kText.
  std::string_view text;
  Operand operand;
  std::vector<Node> then, otherwise;
  int line = 1;
};

// Accepts exactly ".", ".Name", "$" and "$.Name". A lone "$" is the root itself. "$x", ".." and
// ".a.b" fail, because after the '$' only "." or a dot with one identifier may follow. `w` is
// never empty, since words() yields non-empty pieces.
Result<Operand> operand(std::string_view w, int line) {
  Operand op;
  if (w.front() == '$') {
    op.root = true;
    w.remove_prefix(1);
    if (w.empty()) return op;
  }
  if (w == ".") return op;
  if (w.size() >= 2 && w.front() == '.' && isIdentifier(w.substr(1))) {
    op.field = std::string(w.substr(1));
    return op;
  }
  return at(line, "unexpected \"" + std::string(w) + "\" in command");
}

// Recursive descent over the items with one shared cursor `next_`. Each nested block consumes
// items up to its else or end, and the caller goes on from where the block stopped.
class Parser {
 public:
  explicit Parser(std::vector<Item> items) : items_(std::move(items)) {}

  Result<std::vector<Node>> parseAll() {
    std::vector<Node> nodes;
    std::string_view stop;
    if (Status st = parseList(nodes, stop); !st.ok()) return st.error();
    // A stop word left at top level is an else or end with no open block, and it is reported at
    // that action's line.
    if (!stop.empty()) return at(stopLine_, "unexpected {{" + std::string(stop) + "}}");
    return nodes;
  }

 private:
  // Parses up to an {{else ...}} or {{end}}, whose first word is left in `stop` (empty at the end
  // of the text); after "else" the rest of its words are in elseRest_.
  Status parseList(std::vector<Node>& into, std::string_view& stop) {
    while (next_ < items_.size()) {
      const Item& item = items_[next_++];
      if (!item.action) {
        into.push_back({.kind = Node::Kind::kText, .text = item.text, .line = item.line});
        continue;
      }
      auto w = words(item.text);
      // An action with no words, such as "{{ }}", is a failure.
      if (w.empty()) return at(item.line, "missing value for command");
      // An else or end closes the current list; the caller decides whether it fits. Only end
      // rejects extra words here.
      if (w[0] == "end" || w[0] == "else") {
        if (w[0] == "end" && w.size() > 1) {
          return at(item.line, "unexpected \"" + std::string(w[1]) + "\" in end");
        }
        stop = w[0];
        stopLine_ = item.line;
        // The words after else, e.g. {"if", ".Y"} for "{{else if .Y}}"; empty for a plain else.
        elseRest_.assign(w.begin() + 1, w.end());
        return {};
      }
      Node node;
      node.line = item.line;
      // The index of the operand word: 1 after a keyword, 0 for a bare print.
      size_t arg = 1;
      if (w[0] == "if") {
        node.kind = Node::Kind::kIf;
      } else if (w[0] == "with") {
        node.kind = Node::Kind::kWith;
      } else if (w[0] == "range") {
        node.kind = Node::Kind::kRange;
      } else {
        // Any other first word is a print's operand, so an unknown keyword such as "template"
        // fails in operand() as an unexpected word.
        node.kind = Node::Kind::kPrint;
        arg = 0;
      }
      if (Status st = fillOperand(node, w, arg); !st.ok()) return st;
      if (node.kind != Node::Kind::kPrint) {
        if (Status st = parseBranches(node, w[0]); !st.ok()) return st;
      }
      into.push_back(std::move(node));
    }
    stop = {};
    return {};
  }

  Status fillOperand(Node& node, const std::vector<std::string_view>& w, size_t arg) {
    // Exactly one word must follow the keyword: "{{if}}" fails as a missing value, "{{if .A .B}}"
    // as unexpected ".B".
    if (w.size() <= arg) return at(node.line, "missing value for " + std::string(w[0]));
    auto op = operand(w[arg], node.line);
    if (!op.ok()) return op.error();
    if (w.size() > arg + 1) {
      return at(node.line, "unexpected \"" + std::string(w[arg + 1]) + "\" in command");
    }
    node.operand = std::move(*op);
    return {};
  }

  // The branches of an if, with or range up to its {{end}}; "else if" and "else with" open a
  // nested node that shares the same {{end}}.
  Status parseBranches(Node& node, std::string_view keyword) {
    std::string_view stop;
    if (Status st = parseList(node.then, stop); !st.ok()) return st;
    // The items ran out before an else or end, so the block is unclosed and is reported at its
    // opening line.
    if (stop.empty()) return at(node.line, "unexpected EOF");
    if (stop == "end") return {};
    // Copied because the nested parseList calls below overwrite elseRest_ and stopLine_.
    std::vector<std::string_view> rest = elseRest_;
    const int elseLine = stopLine_;
    if (rest.empty()) {
      if (Status st = parseList(node.otherwise, stop); !st.ok()) return st;
      // After a plain else only end may follow; a second else or the end of the items fails.
      if (stop != "end") {
        return at(stop.empty() ? node.line : stopLine_,
                  stop.empty() ? "unexpected EOF" : "expected end; found {{else}}");
      }
      return {};
    }
    // Range has no chained form, and the chain must repeat the block's own keyword: an if block
    // followed by "{{else with .X}}" fails, and so does "{{else foo}}".
    if (keyword == "range" || rest[0] != keyword) {
      return at(elseLine, "unexpected \"" + std::string(rest[0]) + "\" in else");
    }
    // For "{{if .A}}a{{else if .B}}b{{else}}c{{end}}" the tree is If(.A, then [a], otherwise
    // [If(.B, then [b], otherwise [c])]). The recursive call consumes the single shared end.
    Node nested;
    nested.kind = node.kind;
    nested.line = elseLine;
    if (Status st = fillOperand(nested, rest, 1); !st.ok()) return st;
    if (Status st = parseBranches(nested, keyword); !st.ok()) return st;
    node.otherwise.push_back(std::move(nested));
    return {};
  }

  std::vector<Item> items_;
  // The index of the next unread item, shared by every level of recursion.
  size_t next_ = 0;
  // The line of the last else or end seen, used for error messages.
  int stopLine_ = 0;
  std::vector<std::string_view> elseRest_;
};

Result<std::vector<Node>> parse(std::string_view text) {
  auto items = lex(text);
  if (!items.ok()) return items.error();
  return Parser(std::move(*items)).parseAll();
}

// ---- execution -----------------------------------------------------------------------------

// A value is the variables as a whole (the data the template runs on) or one variable's text.
struct Value {
  // Non-null only for the whole map, the root; a single variable's value lives in `text` instead.
  const TemplateVars* vars = nullptr;
  std::string_view text;
  // False for a map with no entries or an empty text, so a variable set to "" takes the else
  // branch.
  bool truth() const { return vars ? !vars->empty() : !text.empty(); }
};

// Holds only the root value used by "$". The current value "." is passed down each run call, so
// with and range change it only for their bodies.
class Runner {
 public:
  explicit Runner(const TemplateVars& vars) : root_{&vars, {}} {}

  Status run(const std::vector<Node>& nodes, const Value& dot, std::string& out) {
    for (const Node& n : nodes) {
      if (n.kind == Node::Kind::kText) {
        out += n.text;
        continue;
      }
      auto v = eval(n, dot);
      if (!v.ok()) return v.error();
      switch (n.kind) {
        case Node::Kind::kPrint: print(*v, out); break;
        case Node::Kind::kIf:
          // An if runs one branch with the same "." it was given.
          if (Status st = run(v->truth() ? n.then : n.otherwise, dot, out); !st.ok()) return st;
          break;
        case Node::Kind::kWith:
          // A with rebinds "." to the value only when the value is true; its else branch keeps the
          // outer ".".
          if (Status st = v->truth() ? run(n.then, *v, out) : run(n.otherwise, dot, out); !st.ok())
            return st;
          break;
        case Node::Kind::kRange:
          // Only the whole map can be ranged over; ranging over one variable fails and names its
          // value.
          if (!v->vars) {
            return at(n.line, "range can't iterate over " + std::string(v->text));
          }
          // The map is ordered by name, so bodies run in name order with "." set to each value's
          // text; names are not reachable from the body.
          for (const auto& [name, text] : *v->vars) {
            if (Status st = run(n.then, Value{nullptr, text}, out); !st.ok()) return st;
          }
          // The else branch runs only for an empty map.
          if (v->vars->empty()) {
            if (Status st = run(n.otherwise, dot, out); !st.ok()) return st;
          }
          break;
        case Node::Kind::kText: break;
      }
    }
    return {};
  }

 private:
  // Picks the root or the current value as the base. A field needs the base to be the map, so
  // "{{with .A}}{{.B}}{{end}}" fails, because inside the with "." is A's text, while "{{$.B}}"
  // there works.
  Result<Value> eval(const Node& n, const Value& dot) const {
    const Value& base = n.operand.root ? root_ : dot;
    if (n.operand.field.empty()) return base;
    if (!base.vars)
      return at(n.line, "can't evaluate field " + n.operand.field + " in type string");
    auto it = base.vars->find(n.operand.field);
    // A missing variable is a failure, not an empty text.
    if (it == base.vars->end()) return at(n.line, "can't evaluate field " + n.operand.field);
    return Value{nullptr, it->second};
  }

  // Text as it is (no escaping); the variables as a whole in the form "map[Name:value ...]".
  static void print(const Value& v, std::string& out) {
    if (!v.vars) {
      out += v.text;
      return;
    }
    out += "map[";
    bool first = true;
    for (const auto& [name, text] : *v.vars) {
      // A space goes before every entry but the first, so {A:"1", B:"2"} prints "map[A:1 B:2]".
      out += first ? "" : " ";
      out += name + ":" + text;
      first = false;
    }
    out += "]";
  }

  // The whole variables map, with an empty text.
  Value root_;
};

}  // namespace

// Failures carry only "<line>: <what>" and nothing is logged here.
Result<std::string> executeTemplate(std::string_view text, const TemplateVars& vars) {
  auto nodes = parse(text);
  if (!nodes.ok()) return nodes.error();
  std::string out;
  Runner runner(vars);
  if (Status st = runner.run(*nodes, Value{&vars, {}}, out); !st.ok()) return st.error();
  return out;
}

Result<std::string> runTemplate(const std::filesystem::path& file, const TemplateVars& vars) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream buf;
  if (in) buf << in.rdbuf();
  // Checked after the copy, so any file that cannot be opened is reported with the same "no such
  // file or directory" text and logged as a parse failure.
  if (!in) {
    Error e("open " + file.string() + ": no such file or directory");
    log::error().err(e).msg("Cannot parse template");
    return e;
  }
  std::string text = buf.str();
  // Failures read "template: <file>:<line>: <what>".
  const std::string name = "template: " + file.filename().string() + ":";
  auto nodes = parse(text);
  if (!nodes.ok()) {
    // For example "template: welcome.txt:3: unclosed action".
    Error e(name + nodes.error().text());
    log::error().err(e).msg("Cannot parse template");
    return e;
  }
  std::string out;
  Runner runner(vars);
  // The file is read and parsed anew on every call, and each run gets a fresh Runner.
  if (Status st = runner.run(*nodes, Value{&vars, {}}, out); !st.ok()) {
    Error e(name + st.error().text());
    log::error().err(e).msg("Cannot execute template");
    return e;
  }
  return out;
}

}  // namespace corvik::mailing
