/*
 * Covers the notification mail pipeline. executeTemplate fills text written in a {{ }} template
 * syntax, the MIME helpers encode headers and bodies, composeMessage joins a layout with a
 * per-kind template directory into a Message, and transmitMessage delivers it over SMTP. Pure
 * helpers are tested directly. MailTest runs each test in a temporary working directory holding
 * the restored templates and images, with an SmtpSink that receives mail and reports each one as
 * JSON, both raw and as a mail reader parses it. The sink is stopped after each case and again in
 * TearDown, before the old working directory is restored.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/mailing/message.h"
#include "internal/mailing/smtp.h"
#include "internal/mailing/template.h"
#include "internal/mailing/templates.h"
#include "tests/support/process.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/test_env.h"
#include "tests/support/wait.h"

namespace corvik::mailing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(TemplateTest, FillsVariablesAndRefusesMalformedOnes) {
  // Empty is present but holds an empty string, to test false values. Range walks the three names
  // in order, Empty, SystemName, SystemUrl, which is why its output starts with "<>".
  const TemplateVars vars{{"SystemName", "sys-1"}, {"SystemUrl", "http://x/s/1"}, {"Empty", ""}};
  struct Case {
    std::string text;
    bool ok;
    std::string expected;  // the output, or a part of the failure
  };
  const Case cases[] = {
      {"The system {{.SystemName}} failed.", true, "The system sys-1 failed."},
      {"<a href=\"{{ .SystemUrl }}\">{{.SystemName}}</a>", true,
       "<a href=\"http://x/s/1\">sys-1</a>"},
      {"no placeholders", true, "no placeholders"},
      {"<b>{{.SystemName}}", true, "<b>sys-1"},  // values and markup are inserted as they are
      // Trim markers take all whitespace beside them, newlines included; "{{-3" is no marker.
      {"a \n\t{{- .SystemName -}} \n b", true, "asys-1b"},
      {"a {{- .SystemName}} b", true, "asys-1 b"},
      {"{{/* a comment */}}x{{- /* trimmed */ -}}\n y", true, "xy"},
      // An empty text is false; "." is the value inside with and range.
      {"{{if .SystemName}}yes{{else}}no{{end}} {{if .Empty}}yes{{else}}no{{end}}", true, "yes no"},
      {"{{if .Empty}}a{{else if .SystemName}}b{{else}}c{{end}}", true, "b"},
      {"{{with .SystemName}}[{{.}}]{{end}}{{with .Empty}}x{{else}}-{{.SystemName}}{{end}}", true,
       "[sys-1]-sys-1"},
      {"{{with .SystemUrl}}{{.}} of {{$.SystemName}}{{end}}", true, "http://x/s/1 of sys-1"},
      {"{{range .}}<{{.}}>{{end}}", true, "<><sys-1><http://x/s/1>"},  // in name order
      {"{{if .SystemName}}\n  {{- range .}}{{if .}}{{.}};{{end}}{{end -}}\n{{end}}", true,
       "sys-1;http://x/s/1;"},
      // Failures name the line.
      {"{{.Unknown}}", false, "1: can't evaluate field Unknown"},
      {"a\n{{.SystemName", false, "2: unclosed action"},
      {"{{SystemName}}", false, "1: unexpected \"SystemName\" in command"},
      {"x\n\n{{if .SystemName}}never closed", false, "3: unexpected EOF"},
      {"{{end}}", false, "1: unexpected {{end}}"},
      {"{{with .SystemName}}{{.Other}}{{end}}", false, "can't evaluate field Other in type string"},
      {"\n{{range .SystemName}}{{end}}", false, "2: range can't iterate over sys-1"},
      {"{{len .SystemName}}", false, "1: unexpected \"len\" in command"},
      {"{{/* open", false, "1: unclosed comment"},
  };
  // Failure texts are matched as substrings because they carry more than the line number and
  // message, such as a template-name prefix.
  for (const Case& c : cases) {
    auto out = executeTemplate(c.text, vars);
    ASSERT_EQ(out.ok(), c.ok) << c.text << (out.ok() ? "" : ": " + out.error().text());
    if (c.ok) {
      EXPECT_EQ(*out, c.expected) << c.text;
    } else {
      EXPECT_THAT(out.error().text(), HasSubstr(c.expected)) << c.text;
    }
  }
}

TEST(MimeTest, HeaderAndBodyEncodings) {
  EXPECT_EQ(formatMailbox("Corvik", "noreply@example.com"), "\"Corvik\" <noreply@example.com>");
  // ASCII display names are quoted, while a non-ASCII one becomes a Q-encoded UTF-8 word: "ë" is
  // the bytes C3 AB, written as =C3=AB.
  EXPECT_EQ(formatMailbox("Zoë", "z@example.com"), "=?UTF-8?q?Zo=C3=AB?= <z@example.com>");
  EXPECT_EQ(encodeHeaderText("System failed"), "System failed");
  EXPECT_EQ(encodeHeaderText("Système"), "=?UTF-8?q?Syst=C3=A8me?=");
  // "=" becomes =3D, the space before the line break becomes =20 so it is not lost as trailing
  // whitespace, and the bare LF becomes CRLF.
  EXPECT_EQ(quotedPrintable("a=b \nc"), "a=3Db=20\r\nc");
  std::string longLine(200, 'x');
  // Splits the encoding of a 200-character line on CRLF. Each piece must fit the 76-character
  // quoted-printable limit, so the encoder has to insert soft line breaks.
  for (const auto& line : [&] {
         std::vector<std::string> lines;
         std::string qp = quotedPrintable(longLine);
         // p moves past each CRLF by 2, and the last piece runs to the end once no CRLF remains.
         for (size_t p = 0, n; p < qp.size(); p = n + 2) {
           n = qp.find("\r\n", p);
           if (n == std::string::npos) n = qp.size();
           lines.push_back(qp.substr(p, n - p));
         }
         return lines;
       }()) {
    EXPECT_LE(line.size(), 76u);
  }
  // Time zero renders in the fixed-width UTC form, with a two-digit day and a +0000 offset.
  EXPECT_EQ(rfc5322Date(0), "Thu, 01 Jan 1970 00:00:00 +0000");
  // The strongest offered mechanism wins, in the order CRAM-MD5, then PLAIN, then LOGIN. An empty
  // offer yields an empty choice.
  EXPECT_EQ(chooseAuthMechanism({"LOGIN", "PLAIN", "CRAM-MD5"}), "CRAM-MD5");
  EXPECT_EQ(chooseAuthMechanism({"LOGIN", "PLAIN"}), "PLAIN");
  EXPECT_EQ(chooseAuthMechanism({"LOGIN"}), "LOGIN");
  EXPECT_EQ(chooseAuthMechanism({}), "");
}

// Runs each test in a scratch working directory holding the restored templates.
class MailTest : public ::testing::Test {
 protected:
  // The old directory is saved first so TearDown can go back to it, even when restoreAssets fails
  // the assertion.
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    ASSERT_TRUE(restoreAssets().ok());
  }
  // TearDown runs even when an assertion ended the test early, so the sink is stopped here and the
  // process leaves the scratch directory before TempDir removes it.
  void TearDown() override {
    sink_.stop();
    std::filesystem::current_path(old_);
  }

  // Sender, subject and variables are fixed, so tests differ only in the template kind and the
  // recipients.
  Result<Message> compose(const std::string& kind, const std::vector<std::string>& to) {
    return composeMessage("Corvik", "corvik@example.com", to, "System failed",
                          std::filesystem::path(templatesRoot()) / "layout.html",
                          std::filesystem::path(templatesRoot()) / kind,
                          {.SystemName = "analysis-7",
                           .SystemUrl = "https://corvik.example.com/systems/42",
                           .BaseUrl = "https://corvik.example.com"});
  }

  // A certificate for "localhost", trusted through `caFile`.
  std::string makeCertificate() {
    auto cert = dir_.path() / "cert.pem";
    auto key = dir_.path() / "key.pem";
    // Self-signed certificate with an unencrypted key (-nodes), valid for two days. Its
    // subjectAltName lets hostname checks against "localhost" pass. The same file serves as the
    // sink's certificate and as the client's CA.
    std::string out = testing::run(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost -keyout " +
        key.string() + " -out " + cert.string());
    // The openssl output is shown only to explain a missing certificate file.
    EXPECT_TRUE(std::filesystem::exists(cert)) << out;
    return cert.string();
  }

  testing::TempDir dir_;
  std::filesystem::path old_;
  testing::SmtpSink sink_;
};

// Every template kind must render the variables into both bodies and leave no unexpanded "{{" in
// the HTML.
TEST_F(MailTest, ComposedMailHoldsTheFilledFragmentsAndItsOwnImages) {
  for (const char* kind : {"system_failed", "system_stop_failed", "vm_status_unknown"}) {
    auto m = compose(kind, {"ops@example.com"});
    ASSERT_TRUE(m.ok()) << kind;
    EXPECT_THAT(m->plainText, HasSubstr("analysis-7")) << kind;
    EXPECT_THAT(m->html, HasSubstr("href=\"https://corvik.example.com/systems/42\"")) << kind;
    // The images are referenced by Content-ID, so the mail carries them itself instead of linking
    // to a server.
    EXPECT_THAT(m->html, HasSubstr("cid:brisel_logo.jpg"));
    EXPECT_THAT(m->html, HasSubstr("cid:header_background.jpg"));
    EXPECT_THAT(m->html, HasSubstr("View System"));
    EXPECT_THAT(m->html, HasSubstr("href=\"https://corvik.example.com\""));
    EXPECT_THAT(m->html, Not(HasSubstr("{{")));
  }
}

// Templates are read from disk on each compose, so each write below takes effect on the very next
// message.
TEST_F(MailTest, TemplateEditedOnDiskChangesTheNextMailAndABrokenOneFails) {
  auto plain = std::filesystem::path(templatesRoot()) / "system_failed" / "plain_text.txt";
  // Opening the ofstream truncates the file, so each write replaces the whole template.
  std::ofstream(plain) << "Edited: {{.SystemName}}\n";
  auto m = compose("system_failed", {"ops@example.com"});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->plainText, "Edited: analysis-7\n");

  // An operator's edit with the common actions of the template language.
  std::ofstream(plain) << "{{/* edited */ -}}\n{{if .SystemName}}Failed: {{.SystemName}}{{end}}\n";
  m = compose("system_failed", {"ops@example.com"});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->plainText, "Failed: analysis-7\n");

  testing::LogCapture logs;
  std::ofstream(plain) << "Line one\nBroken {{.SystemName\n";
  auto broken = compose("system_failed", {"ops@example.com"});
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error().text(), HasSubstr("template: plain_text.txt:2: unclosed action"));
  EXPECT_TRUE(logs.contains("Cannot parse template"));
  // With the plain-text template removed, composing fails.
  std::filesystem::remove(plain);
  EXPECT_FALSE(compose("system_failed", {"ops@example.com"}).ok());
}

// A server setting without a port, or with a non-numeric port, is rejected while it is parsed. The
// logs name the part that failed.
TEST_F(MailTest, MalformedServerSettingFailsBeforeAnyConnection) {
  auto m = compose("system_failed", {"ops@example.com"});
  ASSERT_TRUE(m.ok());
  testing::LogCapture logs;
  EXPECT_FALSE(transmitMessage({.server = "mail.example.com"}, "", "", {}, *m).ok());
  EXPECT_TRUE(logs.contains("Cannot get host and port of mail.example.com"));
  EXPECT_FALSE(transmitMessage({.server = "mail.example.com:smtp"}, "", "", {}, *m).ok());
  EXPECT_TRUE(logs.contains("Cannot cast smtp to int"));
}

TEST_F(MailTest, DeliversOverPlainStartTlsAndImplicitTls) {
  std::string cert = makeCertificate();
  std::string key = (dir_.path() / "key.pem").string();
  struct Case {
    const char* name;
    std::vector<std::string> sink;
    int port;  // 0: any free port
    bool tls;
  };
  const Case cases[] = {
      {"plain", {}, 0, false},
      {"starttls", {"--cert", cert, "--key", key}, 0, true},
      // Port 465 speaks TLS from the first byte (the tests run as root, so it can be bound).
      {"implicit", {"--cert", cert, "--key", key, "--implicit"}, 465, true},
  };
  for (const Case& c : cases) {
    // Binding port 465 needs root, so the fixed-port case is skipped for other users.
    if (c.port != 0 && geteuid() != 0) continue;
    ASSERT_TRUE(sink_.start(dir_.path(), c.sink, c.port)) << c.name;
    int port = sink_.port();
    auto m = compose("vm_status_unknown", {"a@example.com", "b@example.com", "a@example.com"});
    ASSERT_TRUE(m.ok());
    // caFile makes the self-signed certificate trusted for both TLS cases. The plain case never
    // uses it.
    SmtpOptions opts{.server = "localhost:" + std::to_string(port), .caFile = cert};
    Status st = transmitMessage(opts, "", "", {}, *m);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().text();
    auto got = sink_.mails();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0]["from"], "corvik@example.com");
    EXPECT_EQ(got[0]["to"], nlohmann::json({"a@example.com", "b@example.com"}));
    // The sink reports whether the session was encrypted, which separates the plain case from the
    // two TLS ones.
    EXPECT_EQ(got[0]["tls"], c.tls) << c.name;
    std::string data = got[0]["data"];
    EXPECT_THAT(data, HasSubstr("From: \"Corvik\" <corvik@example.com>"));
    EXPECT_THAT(data, HasSubstr("Subject: System failed"));
    EXPECT_THAT(data, HasSubstr("MIME-version: 1.0"));
    EXPECT_THAT(data, HasSubstr("Date: "));
    EXPECT_THAT(data, HasSubstr("Content-ID: <brisel_logo.jpg>"));
    EXPECT_THAT(data, HasSubstr("Content-ID: <header_background.jpg>"));

    // As a mail program reads it: related parts holding the alternatives and both pictures.
    const auto& parsed = got[0]["parsed"];
    EXPECT_EQ(parsed["from"], "Corvik <corvik@example.com>");
    EXPECT_EQ(parsed["to"], nlohmann::json({"a@example.com", "b@example.com", "a@example.com"}));
    EXPECT_EQ(parsed["subject"], "System failed");
    std::vector<std::string> types;
    for (const auto& part : parsed["parts"]) types.push_back(part["type"]);
    // Expected structure: a related container holding the text/HTML alternative, followed by the
    // two inline JPEGs.
    EXPECT_EQ(types,
              (std::vector<std::string>{"multipart/related", "multipart/alternative", "text/plain",
                                        "text/html", "image/jpeg", "image/jpeg"}));
    const auto& parts = parsed["parts"];
    EXPECT_THAT(parts[2]["text"].get<std::string>(), HasSubstr("analysis-7"));
    EXPECT_THAT(parts[3]["text"].get<std::string>(),
                HasSubstr("href=\"https://corvik.example.com/systems/42\""));
    EXPECT_EQ(parts[4]["content_id"], "<brisel_logo.jpg>");
    EXPECT_EQ(parts[4]["disposition"], "inline");
    // A size over 1000 bytes shows that the image data itself is attached.
    EXPECT_GT(parts[4]["size"].get<int>(), 1000);
    EXPECT_EQ(parts[5]["content_id"], "<header_background.jpg>");
    sink_.stop();
  }
}

// Non-ASCII subject and display name must reach the wire as encoded words and decode back to the
// original text.
TEST_F(MailTest, NonAsciiHeadersAreEncodedWords) {
  ASSERT_TRUE(sink_.start(dir_.path()));
  int port = sink_.port();
  auto m = composeMessage(
      "Zoë Ops", "ops@example.com", {"a@example.com"}, "Système en échec",
      std::filesystem::path(templatesRoot()) / "layout.html",
      std::filesystem::path(templatesRoot()) / "system_failed",
      {.SystemName = "s-1", .SystemUrl = "https://x/systems/1", .BaseUrl = "https://x"});
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(
      transmitMessage({.server = "127.0.0.1:" + std::to_string(port)}, "", "", {}, *m).ok());
  auto got = sink_.mails();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["parsed"]["subject"], "Système en échec");
  EXPECT_EQ(got[0]["parsed"]["from"], "Zoë Ops <ops@example.com>");
  EXPECT_THAT(got[0]["data"].get<std::string>(), HasSubstr("Subject: =?UTF-8?q?"));
}

TEST_F(MailTest, AuthenticationFollowsWhatTheServerOffers) {
  struct Case {
    std::string mechs;
    std::string user;
    std::string password;
    bool delivered;
    std::string mechanism;  // as the server saw it; empty: no authentication
  };
  const Case cases[] = {
      {"LOGIN,PLAIN,CRAM-MD5", "u", "p4ss", true, "CRAM-MD5"},
      {"LOGIN,PLAIN", "u", "p4ss", true, "PLAIN"},
      {"LOGIN", "u", "p4ss", true, "LOGIN"},
      {"LOGIN,PLAIN", "u", "wrong", false, ""},
      {"CRAM-MD5", "u", "wrong", false, ""},
      {"", "u", "p4ss", true, ""},  // no mechanism offered: sent without authenticating
  };
  for (const Case& c : cases) {
    std::vector<std::string> sink;
    // With mechanisms configured, the sink accepts only user u with password p4ss. With none, it
    // offers no authentication at all.
    if (!c.mechs.empty()) sink = {"--auth", "u:p4ss", "--mechs", c.mechs};
    ASSERT_TRUE(sink_.start(dir_.path(), sink)) << c.mechs;
    int port = sink_.port();
    auto m = compose("system_failed", {"ops@example.com"});
    ASSERT_TRUE(m.ok());
    testing::LogCapture logs;
    Status st = transmitMessage(
        {.server = "127.0.0.1:" + std::to_string(port), .username = c.user, .password = c.password},
        "", "", {}, *m);
    EXPECT_EQ(st.ok(), c.delivered) << c.mechs << " " << c.password;
    // Neither a success nor a failure may write the password to the log.
    EXPECT_FALSE(logs.contains(c.password)) << "the password reached the log";
    if (c.delivered) {
      auto got = sink_.mails();
      ASSERT_EQ(got.size(), 1u);
      if (c.mechanism.empty()) {
        EXPECT_TRUE(got[0]["auth"].is_null()) << c.mechs;
      } else {
        EXPECT_EQ(got[0]["mechanism"], c.mechanism) << c.mechs;
      }
    } else {
      EXPECT_TRUE(logs.contains("Cannot send message"));
    }
    sink_.stop();
  }
}

// The sink presents the test certificate, but no caFile is given, so the client must refuse it.
TEST_F(MailTest, UntrustedCertificateOrClosedPortFails) {
  std::string cert = makeCertificate();
  const std::string key = (dir_.path() / "key.pem").string();
  ASSERT_TRUE(sink_.start(dir_.path(), {"--cert", cert, "--key", key}));
  int port = sink_.port();
  auto m = compose("system_failed", {"ops@example.com"});
  ASSERT_TRUE(m.ok());
  // The system's trust store does not know the test's certificate.
  EXPECT_FALSE(
      transmitMessage({.server = "localhost:" + std::to_string(port)}, "", "", {}, *m).ok());
  sink_.stop();
  // A port with no listener fails the connection.
  EXPECT_FALSE(transmitMessage({.server = "127.0.0.1:" + std::to_string(testing::freePort())}, "",
                               "", {}, *m)
                   .ok());
  // Neither attempt delivered any mail to the sink.
  EXPECT_TRUE(sink_.mails().empty());
}

}  // namespace
}  // namespace corvik::mailing
