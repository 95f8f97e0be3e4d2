// Finding the configuration file and the eight readers.
#include "internal/corvik_config/readers.h"
#include "internal/corvik_config/toml_text.h"

#include <cmath>
#include <fstream>
#include <functional>

#include "tests/support/test_env.h"
#include "tests/unit/corvik_config/config_test_env.h"

namespace corvik::config {
namespace {

using testing::ConfigTest;
namespace fs = std::filesystem;

// Binary mode writes the text byte for byte, with no line-ending translation.
void writeFile(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The same settings in every format.
struct FormatCase {
  std::string_view ext;
  std::string_view text;
};
// Each text encodes the same five values. The JSON key "Logs" is capitalised, so keys must match
// without regard to case. The property variants separate with '=', ':' or a blank, split lists on
// commas and/or spaces, continue a line with a backslash, and give an empty password as "key =",
// "key=" or a bare key.
const FormatCase kSameSettings[] = {
    {"json", R"({"Logs": {"dir": "/var/log/corvik", "maxSize": 10, "compress": false},
                 "mailing": {"recipients": ["a@x.org", "b@y.org"]},
                 "db": {"connection": {"password": ""}}})"},
    {"toml",
     "[logs]\ndir = \"/var/log/corvik\"\nmaxSize = 10\ncompress = false\n"
     "[mailing]\nrecipients = [\"a@x.org\", \"b@y.org\"]\n"
     "[db.connection]\npassword = \"\"\n"},
    {"yaml",
     "logs:\n  dir: /var/log/corvik\n  maxSize: 10\n  compress: false\n"
     "mailing:\n  recipients:\n    - a@x.org\n    - b@y.org\n"
     "db:\n  connection:\n    password: ''\n"},
    {"yml",
     "logs: {dir: /var/log/corvik, maxSize: 10, compress: false}\n"
     "mailing: {recipients: [a@x.org, b@y.org]}\ndb: {connection: {password: \"\"}}\n"},
    {"properties",
     "logs.dir=/var/log/corvik\nlogs.maxSize = 10\nlogs.compress: false\n"
     "mailing.recipients = a@x.org,b@y.org\ndb.connection.password =\n"},
    {"props",
     "# comment\nlogs.dir /var/log/corvik\nlogs.maxSize=10\nlogs.compress=false\n"
     "mailing.recipients=a@x.org b@y.org\ndb.connection.password=\n"},
    {"prop",
     "! comment\nlogs.dir=/var/log/\\\n    corvik\nlogs.maxSize=10\nlogs.compress=false\n"
     "mailing.recipients=a@x.org, b@y.org\ndb.connection.password\n"},
    {"hcl",
     "logs {\n  dir = \"/var/log/corvik\"\n  maxSize = 10\n  compress = false\n}\n"
     "mailing { recipients = [\"a@x.org\", \"b@y.org\",] }\n"
     "db \"connection\" { password = \"\" }\n"},
};

TEST_F(ConfigTest, EveryFormatGivesTheSameSettings) {
  for (const auto& c : kSameSettings) {
    SCOPED_TRACE(std::string(c.ext));
    // The fixture resets only once per test, so each format resets the store itself before
    // loading.
    resetForTest();
    corvik::testing::TempDir dir;
    writeFile(dir.path() / ("config." + std::string(c.ext)), c.text);
    set(keys::kConfigDir, dir.path().string());
    Status st = loadConfigFile();
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(getString(keys::kLogsDir), "/var/log/corvik");
    EXPECT_EQ(getInt(keys::kLogsMaxSize), 10);
    EXPECT_TRUE(isSet(keys::kLogsCompress));
    EXPECT_FALSE(getBool(keys::kLogsCompress));
    EXPECT_EQ(getStringList(keys::kMailingRecipients),
              (std::vector<std::string>{"a@x.org", "b@y.org"}));
    // An empty password and a false flag must both count as set, distinct from an absent key.
    EXPECT_TRUE(isSet(keys::kDbConnectionPassword));
    EXPECT_EQ(getString(keys::kDbConnectionPassword), "");
  }
}

TEST_F(ConfigTest, FirstExistingExtensionWins) {
  corvik::testing::TempDir dir;
  for (auto ext : kExtensions) {
    // Every file's marker holds its own extension. Each format gets its own syntax, with both
    // y-extensions written as YAML and the remaining ones as properties lines.
    writeFile(dir.path() / ("config." + std::string(ext)),
              ext == "json"          ? R"({"marker": "json"})"
              : ext == "hcl"         ? "marker = \"hcl\"\n"
              : ext == "toml"        ? "marker = \"toml\"\n"
              : ext.starts_with("y") ? "marker: " + std::string(ext) + "\n"
                                     : "marker=" + std::string(ext) + "\n");
  }
  set(keys::kConfigDir, dir.path().string());
  // Each round reads the first remaining extension, then removes it.
  for (auto ext : kExtensions) {
    resetForTest();
    set(keys::kConfigDir, dir.path().string());
    Status st = loadConfigFile();
    ASSERT_TRUE(st.ok()) << st.error().text();
    // The marker read each round must equal the first extension still on disk. The order of
    // kExtensions is therefore the search order.
    EXPECT_EQ(store::lookup("marker")->toText(), ext);
    fs::remove(dir.path() / ("config." + std::string(ext)));
  }
  // The config directory is still set from the last round, but no candidate file is left, so the
  // error lists the searched directory in brackets.
  Status st = loadConfigFile();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "Config File \"config\" Not Found in \"[" + dir.path().string() + "]\"");
}

TEST_F(ConfigTest, JsonBeatsYamlAndDirectoriesAreNoFiles) {
  corvik::testing::TempDir dir;
  // A directory named config.json is skipped, so config.toml wins over config.yaml.
  fs::create_directory(dir.path() / "config.json");  // not a file: skipped
  writeFile(dir.path() / "config.toml", "marker = \"toml\"\n");
  writeFile(dir.path() / "config.yaml", "marker: yaml\n");
  set(keys::kConfigDir, dir.path().string());
  ASSERT_TRUE(loadConfigFile().ok());
  EXPECT_EQ(store::lookup("marker")->toText(), "toml");

  fs::remove(dir.path() / "config.json");
  writeFile(dir.path() / "config.json", R"({"marker": "json"})");
  // Loading again without a reset replaces the file layer, so the new config.json now wins.
  ASSERT_TRUE(loadConfigFile().ok());
  EXPECT_EQ(store::lookup("marker")->toText(), "json");
}

TEST_F(ConfigTest, ConfigDirComesFromTheEnvironment) {
  corvik::testing::TempDir dir;
  writeFile(dir.path() / "config.yml", "marker: env-dir\n");
  // The trailing slash is accepted, and the environment supplies the directory when the setting
  // itself is unset.
  setEnv("CORVIK_CONFIG_DIR", dir.path().string() + "/");
  ASSERT_TRUE(loadConfigFile().ok());
  EXPECT_EQ(store::lookup("marker")->toText(), "env-dir");
}

// A leading $NAME is replaced by that variable's value, and a longer name is expanded as a whole.
// Relative paths are made absolute against the working directory, and ".." and trailing slashes
// are normalised; for example "conf/../etc/" becomes cwd/etc, and "/" stays "/".
TEST_F(ConfigTest, ResolveConfigDir) {
  setEnv("HOME", "/home/op");
  setEnv("CORVIK_TEST_CONF_BASE", "/srv/conf");
  auto cwd = fs::current_path();
  EXPECT_EQ(resolveConfigDir("$HOME/corvik"), fs::path("/home/op/corvik"));
  EXPECT_EQ(resolveConfigDir("$CORVIK_TEST_CONF_BASE/corvik"), fs::path("/srv/conf/corvik"));
  EXPECT_EQ(resolveConfigDir("$CORVIK_TEST_CONF_BASE"), fs::path("/srv/conf"));
  setEnv("CORVIK_TEST_HOMEDIR", "/elsewhere");
  EXPECT_EQ(resolveConfigDir("$CORVIK_TEST_HOMEDIR/x"), fs::path("/elsewhere/x"));
  EXPECT_EQ(resolveConfigDir("$HOME"), fs::path("/home/op"));
  EXPECT_EQ(resolveConfigDir("./"), cwd);
  EXPECT_EQ(resolveConfigDir("conf/../etc/"), cwd / "etc");
  EXPECT_EQ(resolveConfigDir("/etc/corvik/"), fs::path("/etc/corvik"));
  EXPECT_EQ(resolveConfigDir("/"), fs::path("/"));
}

// Each broken text must fail with "While parsing config" and the file's full path. A top-level
// JSON array, empty JSON and a top-level YAML list are all refused as documents.
TEST_F(ConfigTest, UnparsableFilesFailWithTheFormatAndFile) {
  const FormatCase broken[] = {
      {"json", "{\"logs\": "},
      {"json", "[1, 2]"},
      {"json", ""},
      {"toml", "[logs\ndir = 1\n"},
      {"yaml", "logs: [unclosed\n"},
      {"yaml", "- a list\n- at the top\n"},
      {"properties", "key=\\u12G4\n"},
      {"hcl", "logs {\n  dir = \"x\"\n"},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(std::string(c.ext) + ": " + std::string(c.text));
    corvik::testing::TempDir dir;
    auto path = dir.path() / ("config." + std::string(c.ext));
    writeFile(path, c.text);
    set(keys::kConfigDir, dir.path().string());
    Status st = loadConfigFile();
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().text().find("While parsing config " + path.string()), std::string::npos)
        << st.error().text();
  }
}

// Only plain scalars are typed: 0x1F gives 31, 1.5e3 gives 1500.0, and "~" and an empty value give
// null. Quoted scalars stay text. An integer too large for int64 and "1.2.3" fall back to text,
// and an empty document still parses.
TEST(YamlReaderTest, PlainScalarsAreTypedQuotedOnesStayText) {
  auto parsed = parseYaml(
      "a: 123\nb: \"123\"\nc: yes\nd: 'true'\ne: 0x1F\nf: 1.5e3\ng: ~\nh:\ni: \"\"\nj: -7\n"
      "k: 99999999999999999999\nl: 1.2.3\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  const auto& m = *parsed;
  EXPECT_EQ(m.at("a"), Value(int64_t{123}));
  EXPECT_EQ(m.at("b"), Value("123"));
  EXPECT_EQ(m.at("c"), Value(true));
  EXPECT_EQ(m.at("d"), Value("true"));
  EXPECT_EQ(m.at("e"), Value(int64_t{31}));
  EXPECT_EQ(m.at("f"), Value(1500.0));
  EXPECT_TRUE(m.at("g").isNull());
  EXPECT_TRUE(m.at("h").isNull());
  EXPECT_EQ(m.at("i"), Value(""));
  EXPECT_EQ(m.at("j"), Value(int64_t{-7}));
  EXPECT_EQ(m.at("k"), Value("99999999999999999999"));
  EXPECT_EQ(m.at("l"), Value("1.2.3"));
  EXPECT_TRUE(parseYaml("").ok());
}

TEST(PropertiesReaderTest, JavaStyleLines) {
  auto parsed = parseProperties(
      "  # comment\n"
      "! also a comment\n"
      "\n"
      "a.b = value with spaces  \n"
      "c:colon\r\n"
      "d blank-separated\n"
      "e = first \\\n"
      "    second\n"
      "f\\ key = x\\=y\\:z\n"
      "g = tab\\there \\u00e9\\uD83D\\uDE00\n"
      "h\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  auto flat = store::flatten(*parsed);
  EXPECT_EQ(flat.at("a.b"), Value("value with spaces  "));
  EXPECT_EQ(flat.at("c"), Value("colon"));
  EXPECT_EQ(flat.at("d"), Value("blank-separated"));
  EXPECT_EQ(flat.at("e"), Value("first second"));
  EXPECT_EQ(flat.at("f key"), Value("x=y:z"));
  EXPECT_EQ(flat.at("g"), Value("tab\there \xC3\xA9\xF0\x9F\x98\x80"));
  EXPECT_EQ(flat.at("h"), Value(""));
  EXPECT_EQ(flat.size(), 7u);

  // "logs" cannot be both a value and the parent of logs.dir, and the error names the deeper key.
  auto clash = parseProperties("logs=x\nlogs.dir=y\n");
  ASSERT_FALSE(clash.ok());
  EXPECT_NE(clash.error().text().find("logs.dir"), std::string::npos);
}

// Keys are lower-cased in the flattened form, so maxSize is read back as maxsize. Repeated
// labelled blocks merge, and attributes may be separated by commas. A <<EOF heredoc keeps its
// indentation, while <<-END removes the smallest common indentation: four spaces here, which
// leaves "  more". An empty block becomes an empty map.
TEST(HclReaderTest, TheSubsetConfigurationFilesUse) {
  auto parsed = parseHcl(R"(
# hash comment
// slash comment
/* block
   comment */
logs {
  dir = "/var/log"   # trailing comment
  maxSize = 100
  ratio = 0.5
  compress = true
}
db "connection" {
  host = "db.example.org", port = 5432
}
db "connection" { sslmode = "disable" }
auth.token.secret = "s\"q\\n\u00e9"
mailing = {
  recipients = [
    "a@x.org",  # first
    "b@y.org",
  ]
  offsetHours = -3
  enabled = false
}
motd = <<EOF
line one
  line two
EOF
banner = <<-END
    indented
      more
    END
mask = 0x1F
empty {}
nested = [{ a = 1 }, [2, 3]]
)");
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  auto flat = store::flatten(*parsed);
  EXPECT_EQ(flat.at("logs.dir"), Value("/var/log"));
  EXPECT_EQ(flat.at("logs.maxsize"), Value(int64_t{100}));
  EXPECT_EQ(flat.at("logs.ratio"), Value(0.5));
  EXPECT_EQ(flat.at("logs.compress"), Value(true));
  // Repeated blocks merge.
  EXPECT_EQ(flat.at("db.connection.host"), Value("db.example.org"));
  EXPECT_EQ(flat.at("db.connection.port"), Value(int64_t{5432}));
  EXPECT_EQ(flat.at("db.connection.sslmode"), Value("disable"));
  EXPECT_EQ(flat.at("auth.token.secret"), Value("s\"q\\n\xC3\xA9"));
  EXPECT_EQ(flat.at("mailing.recipients"), Value(Value::List{Value("a@x.org"), Value("b@y.org")}));
  EXPECT_EQ(flat.at("mailing.offsethours"), Value(int64_t{-3}));
  EXPECT_EQ(flat.at("mailing.enabled"), Value(false));
  EXPECT_EQ(flat.at("motd"), Value("line one\n  line two\n"));
  EXPECT_EQ(flat.at("banner"), Value("indented\n  more\n"));
  EXPECT_EQ(flat.at("mask"), Value(int64_t{31}));
  EXPECT_EQ(flat.at("empty"), Value(Value::Map{}));
  EXPECT_EQ(flat.at("nested"),
            Value(Value::List{Value(Value::Map{{"a", Value(int64_t{1})}}),
                              Value(Value::List{Value(int64_t{2}), Value(int64_t{3})})}));
}

TEST(HclReaderTest, MalformedInputNamesTheLine) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"a = \"x\"\nb {\n  c = 1\n", "missing '}'"},
      {"a = unquoted\n", "line 1, column 5: unexpected word 'unquoted'"},
      {"a = \"open\n", "line 1, column 10: unterminated string"},
      {"a = [1, 2\nb = 3\n", "line 2, column 1: expected ',' or ']'"},
      {"a \"label\" = 1\n", "a labelled block needs '{'"},
      {"}\n", "unexpected '}'"},
      {"a = 1.2.3\n", "malformed number"},
      {"/* never closed\n", "unclosed comment"},
      {"a = <<EOF\ntext\n", "heredoc without its closing EOF"},
      {"= 1\n", "expected a key"},
  };
  for (const auto& c : cases) {
    auto parsed = parseHcl(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_NE(parsed.error().text().find(c.want), std::string::npos)
        << c.text << " -> " << parsed.error().text();
  }
}

// Joins n copies of piece with sep between them. With n of 0 the result is empty.
std::string repeated(std::string_view piece, size_t n, std::string_view sep = "") {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(i ? sep : "").append(piece);
  return out;
}

// The parser recurses per level: deep text is refused by the scan before it could end the
// process, and what the scan must not count (quoted keys, strings, comments, floats) passes.
TEST(ParseTomlText, BoundsNestingBeforeTheParser) {
  // deep is far past the limit, to show the scan refuses the text before the recursive parser
  // runs.
  const size_t deep = 50000, limit = kMaxTomlDepth;
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // a prefix of the failure; empty: parses
  } cases[] = {
      {"dotted key", repeated("a", deep, ".") + " = 1\n", "toml: line 1: nested deeper than 100"},
      {"table header", "x = 1\n[" + repeated("a", deep, ".") + "]\n",
       "toml: line 2: nested deeper"},
      {"array of tables", "[[" + repeated("a", deep, ".") + "]]\n", "toml: line 1: nested deeper"},
      {"arrays", "a = " + repeated("[", deep) + repeated("]", deep) + "\n",
       "toml: line 1: nested deeper"},
      {"inline tables", "a = " + repeated("{b = ", deep) + "1" + repeated("}", deep) + "\n",
       "toml: line 1: nested deeper"},
      {"dotted keys inside inline tables", "a = {" + repeated("b", deep, ".") + " = 1}\n",
       "toml: line 1: nested deeper"},
      {"header and key add up",
       "[" + repeated("a", 60, ".") + "]\n" + repeated("b", 60, ".") + " = 1\n",
       "toml: line 2: nested deeper"},
      {"key at the limit", repeated("a", limit, ".") + " = 1\n", ""},
      {"key past the limit", repeated("a", limit + 1, ".") + " = 1\n", "toml: line 1: nested"},
      {"arrays at the limit", "a = " + repeated("[", limit - 1) + repeated("]", limit - 1), ""},
      {"quoted keys, strings, comments and floats do not count",
       "\"" + repeated("a", deep, ".") + "\" = '" + repeated("[", deep) + "'\n" + "b = \"\"\"\n" +
           repeated("{", deep) + "\\\"\"\"\" # " + repeated("c", deep, ".") + "\nf = [" +
           repeated("1.5", deep, ", ") + "]\n" + "x = '''\n[[a]]\n'''\n",
       ""},
      {"not TOML", "key =\n", "toml: line 1, column"},
  };
  for (const auto& c : cases) {
    auto got = parseTomlText(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      // Only the prefix is compared, so wording after it is free. The code must be
      // kInvalidArgument.
      EXPECT_EQ(got.error().text().substr(0, c.error.size()), c.error) << c.name;
      EXPECT_EQ(got.error().code(), ErrorCode::kInvalidArgument) << c.name;
    }
  }
}

// Each form that adds a level, alone and combined, counted exactly: a text whose deepest node lies
// at the bound parses to that depth, one level more is refused before the parser.
TEST(ParseTomlText, CountsEveryLevelOfEveryForm) {
  // Each generator builds text whose deepest node lies at d. For "dotted keys in nested inline
  // tables" with d = 100, n = 49 openers give 98 levels and "x.x = 1" adds 2. With d = 101, n = 50
  // gives 100 levels and "x = 1" adds 1.
  struct Case {
    const char* name;
    std::function<std::string(size_t depth)> text;  // a text whose deepest node is at `depth`
  } cases[] = {
      {"dotted key", [](size_t d) { return repeated("a", d, ".") + " = 1\n"; }},
      {"table header", [](size_t d) { return "[" + repeated("a", d - 1, ".") + "]\nb = 1\n"; }},
      {"array of tables header",
       [](size_t d) { return "[[" + repeated("a", d - 2, ".") + "]]\nb = 1\n"; }},
      {"arrays",
       [](size_t d) { return "a = " + repeated("[", d - 1) + "1" + repeated("]", d - 1); }},
      {"inline tables",
       [](size_t d) { return "a = " + repeated("{b = ", d - 1) + "1" + repeated("}", d - 1); }},
      {"dotted keys in nested inline tables",  // "x.x = {": two levels a table
       [](size_t d) {
         const size_t n = (d - 1) / 2;
         return repeated("x.x = {", n) + (d % 2 ? "x = 1" : "x.x = 1") + repeated("}", n) + "\n";
       }},
      {"inline tables in arrays",  // "[{a = ": the element and its key
       [](size_t d) {
         const size_t n = (d - 1) / 2;
         // For d = 100: key a gives 1 level, n = 49 gives 98, and the even case adds "[1]" for
         // 100.
         return "a = " + repeated("[{a = ", n) + (d % 2 ? "1" : "[1]") + repeated("}]", n);
       }},
      {"arrays of tables in arrays of tables",  // "[[x.x...]]": each part and its element
       [](size_t d) {
         std::string t;
         // Each header adds its part and its element, so d/2 headers reach d levels. An odd d adds
         // b = 1 to reach d.
         for (size_t k = 1; k <= d / 2; ++k) t += "[[" + repeated("x", k, ".") + "]]\n";
         return t + (d % 2 ? "b = 1\n" : "");
       }},
      {"table under an array of tables, which adds its element",
       [](size_t d) { return "[[a]]\n[a." + repeated("b", d - 3, ".") + "]\nc = 1\n"; }},
      {"array of tables named by an escaped key, then by a bare one",
       [](size_t d) { return "[[\"\\u0061\"]]\n[a." + repeated("b", d - 3, ".") + "]\nc = 1\n"; }},
      {"a new element holds none of the previous one's arrays of tables",
       [](size_t d) {
         // After the second [[a]], a.b in the new element is a plain table. If b were still
         // counted as an array of tables, the text at the bound would come out one level too deep
         // and be refused.
         return "[[a]]\n[[a.b]]\n[[a]]\n[a.b." + repeated("c", d - 4, ".") + "]\nd = 1\n";
       }},
      {"header, dotted key, inline table and array together",
       [](size_t d) {
         const size_t arrays = d - 6;  // "[[t]]" and its element, "k.k", "x.y"
         return "[[t]]\nk.k = {x.y = " + repeated("[", arrays) + "1" + repeated("]", arrays) +
                "}\n";
       }},
  };
  for (const auto& c : cases) {
    auto atBound = parseTomlText(c.text(kMaxTomlDepth));
    ASSERT_TRUE(atBound.ok()) << c.name << ": " << atBound.error().text();
    // The depth measured on the parsed document must equal the bound, so the scan and the parsed
    // structure agree level for level.
    EXPECT_EQ(tomlDepth(*atBound), kMaxTomlDepth) << c.name;
    auto over = parseTomlText(c.text(kMaxTomlDepth + 1));
    ASSERT_FALSE(over.ok()) << c.name << ": parsed " << tomlDepth(*over) << " deep";
    EXPECT_NE(over.error().text().find("nested deeper than 100 levels"), std::string::npos)
        << c.name << ": " << over.error().text();
  }
}

// What the service writes back into a machine's config.toml reads back as the same document,
// also where the library's own choice of string form would not.
TEST(WriteTomlText, WritesWhatReadsBackTheSame) {
  // The texts cover strings with leading line breaks, embedded quote runs, trailing quotes and
  // control characters; an empty string; a quoted key; special floats; date-times; and nested
  // arrays of tables.
  const char* texts[] = {
      R"(s = "\nstarts with a line break")",
      R"(s = "holds ''' and \"\"\" and a\nline break")",
      R"(s = "ends with quotes\n''")",
      R"(s = "tab\tback\\slash\u0001\u007f")",
      "s = ''\n\"a b'\" = 1\n",
      "n = nan\nm = -nan\ni = -inf\nf = 2.2\nd = 1979-05-27T07:32:00.5-07:00\nt = 07:32:00\n",
      "[[a]]\nb.c = [1, [2, {d = {}}]]\n[a.e]\n[[a]]\n",
  };
  for (const char* text : texts) {
    auto doc = parseTomlText(text);
    ASSERT_TRUE(doc.ok()) << text << doc.error().text();
    auto written = writeTomlText(*doc);
    ASSERT_TRUE(written.ok()) << text << written.error().text();
    auto back = parseTomlText(*written);
    ASSERT_TRUE(back.ok()) << *written;
    // No NaN equals itself: those are checked apart.
    for (const char* nan : {"n", "m"}) {
      if (!doc->contains(nan)) continue;
      // value_or(0.0) reads the node as a double. NaN never equals itself, so the NaN keys are
      // checked here and then erased from both documents before the full comparison.
      EXPECT_TRUE(std::isnan((*back)[nan].value_or(0.0))) << *written;
      doc->erase(nan);
      back->erase(nan);
    }
    EXPECT_EQ(*back, *doc) << text << "\nwritten as:\n" << *written;
  }
}

TEST(WriteTomlText, RefusesWhatItCannotWriteFaithfully) {
  // The library writes a key of bare-key characters and a single quote, tab or line feed bare.
  for (const char* text :
       {"\"it's\" = 1\n", "[t]\n\"''\" = 1\n", "\"a\\tb\" = 1\n", "\"a\\nb\" = 1"}) {
    auto doc = parseTomlText(text);
    ASSERT_TRUE(doc.ok()) << text;
    auto written = writeTomlText(*doc);
    // Written output is printed even on failure, to show what would have been produced.
    ASSERT_FALSE(written.ok()) << text << "written as:\n" << *written;
    EXPECT_EQ(written.error().text(),
              "toml: the document cannot be written so that it reads back the same");
  }
  // Nothing read is deeper than the bound; a document built deeper is not written either.
  toml::table root;
  toml::table* at = &root;
  // Each round inserts an empty table under "a" and descends into it. That builds kMaxTomlDepth +
  // 1 nested tables, one level past what a read would allow.
  for (size_t i = 0; i < kMaxTomlDepth + 1; ++i) {
    at = at->insert_or_assign("a", toml::table{}).first->second.as_table();
  }
  auto written = writeTomlText(root);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().text(), "toml: nested deeper than 100 levels");
}

}  // namespace
}  // namespace corvik::config
