/*
 * Tests the authorization rules in two ways: against a small, independent evaluator of the matcher
 * line of the model texts, and against a plain rule written out in the test. Matcher is a
 * recursive-descent parser in which orExpr calls andExpr, andExpr calls primary, and primary calls
 * operand. A `live` flag passed down through these calls lets short-circuited operands be parsed
 * without being read. The truth-table test walks every combination of role, ownership, product and
 * word, and also checks that AuthorizeSystemOperation logs a Forbidden line exactly when it
 * refuses. The last test checks the fields of refusal log lines and the handling of contexts with
 * and without a caller.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <variant>

#include "internal/auth/authorization.h"
#include "tests/support/test_env.h"

namespace corvik::auth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A small evaluator of the matcher line of a model text, over a subject, an object and an action:
// '...' texts, integers, r.sub.Id / r.sub.Role / r.obj.Owner / r.obj.Product / r.act, the
// operators == != >= && || and parentheses, with && binding tighter than || and short-circuit
// evaluation from left to right.
class Matcher {
 public:
  using Value = std::variant<std::string, int64_t, bool>;
  Matcher(const std::string& model, const AuthSubject& sub, const std::optional<AuthObject>& obj,
          std::string_view act)
      : sub_(sub), obj_(obj), act_(act) {
    // Finds the matcher line, which must start with "m = " after a newline. The text kept runs
    // from after that prefix to the next newline; for "...\nm = X\n" it is X.
    size_t at = model.find("\nm = ");
    EXPECT_NE(at, std::string::npos);
    text_ = model.substr(at + 5, model.find('\n', at + 1) - at - 5);
  }
  // Parses one whole expression, then requires that nothing but spaces is left.
  bool eval() {
    bool v = orExpr(true);
    skip();
    EXPECT_EQ(pos_, text_.size()) << "unparsed rest: " << text_.substr(pos_);
    return v;
  }

 private:
  void skip() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }
  // Consumes `tok` only when the text at the current position starts with it. Otherwise the
  // position stays past any skipped spaces.
  bool take(std::string_view tok) {
    skip();
    if (text_.compare(pos_, tok.size(), tok) == 0) {
      pos_ += tok.size();
      return true;
    }
    return false;
  }
  // `live` false: parse without reading (the operand is not evaluated).
  bool orExpr(bool live) {
    bool v = andExpr(live);
    while (take("||")) {
      // The right side is live only while the left is false, as with ||. Once v is true, the
      // remaining operands are parsed but not read.
      bool rhs = andExpr(live && !v);
      v = v || rhs;
    }
    return v;
  }
  bool andExpr(bool live) {
    bool v = primary(live);
    while (take("&&")) {
      // For &&, the right side is live only while v is true.
      bool rhs = primary(live && v);
      v = v && rhs;
    }
    return v;
  }
  bool primary(bool live) {
    if (take("(")) {
      bool v = orExpr(live);
      EXPECT_TRUE(take(")"));
      return v;
    }
    Value lhs = operand(live);
    // Every non-parenthesized primary must be a comparison. A bare operand falls through to the
    // failure below.
    for (std::string_view op : {"==", "!=", ">="}) {
      if (take(op)) {
        Value rhs = operand(live);
        // A non-live comparison returns false without touching the values, so std::get never runs
        // on operands of mismatched types that were not read.
        if (!live) return false;
        // >= requires integers on both sides; std::get throws bad_variant_access on a string.
        if (op == ">=") return std::get<int64_t>(lhs) >= std::get<int64_t>(rhs);
        // The equality result itself for ==, and its negation for !=. Variant equality also
        // compares the held type, so a text never equals an integer.
        return (lhs == rhs) == (op == "==");
      }
    }
    ADD_FAILURE() << "no comparison at " << text_.substr(pos_);
    return false;
  }
  Value operand(bool live) {
    skip();
    if (take("'")) {
      // A quoted text ends at the next quote; there are no escapes.
      size_t end = text_.find('\'', pos_);
      std::string s = text_.substr(pos_, end - pos_);
      pos_ = end + 1;
      return s;
    }
    if (std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      size_t start = pos_;
      while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      return std::stoll(text_.substr(start, pos_ - start));
    }
    for (auto [name, idx] : {std::pair{"r.sub.Id", 0},
                             {"r.sub.Role", 1},
                             {"r.obj.Owner", 2},
                             {"r.obj.Product", 3},
                             {"r.act", 4}}) {
      if (!take(name)) continue;
      // Only live reads need an object. Non-live reads of Owner or Product return an empty text
      // even without one.
      if (live && (idx == 2 || idx == 3)) {
        EXPECT_TRUE(obj_.has_value()) << "read of a missing object";
      }
      switch (idx) {
        case 0: return std::string(sub_.Id);
        case 1: return int64_t{sub_.Role};
        case 2: return obj_ ? std::string(obj_->Owner) : std::string();
        case 3: return obj_ ? std::string(obj_->Product) : std::string();
        default: return std::string(act_);
      }
    }
    ADD_FAILURE() << "unknown operand at " << text_.substr(pos_);
    // Jumps to the end so that parsing stops, and returns a bool that comparisons ignore once the
    // test has failed.
    pos_ = text_.size();
    return false;
  }

  std::string text_;
  size_t pos_ = 0;
  AuthSubject sub_;
  std::optional<AuthObject> obj_;
  std::string_view act_;
};

TEST(AuthorizationTest, ModelTextsHaveTheirFixedLayout) {
  // The general model must match byte for byte. For the system model only its matcher line is
  // pinned, and the text must contain no "%d".
  EXPECT_EQ(
      authModel(),
      "\n[request_definition]\nr = sub, obj, act\n\n[policy_definition]\np = sub, obj, act\n\n"
      "[policy_effect]\ne = some(where (p.eft == allow))\n\n[matchers]\n"
      "m = (r.act == 'admin' && r.sub.Role >= 1000) || (r.act != 'admin' && (r.sub.Id == "
      "r.obj.Owner || r.sub.Role >= 1000))\n");
  EXPECT_THAT(systemAuthModel(),
              HasSubstr("\n[matchers]\nm = (r.obj.Product == 'storage' && r.sub.Role >= 1000) || "
                        "(r.obj.Product != 'storage' && ((r.act == 'admin' && r.sub.Role >= 1000) "
                        "|| (r.act != 'admin' && (r.sub.Id == r.obj.Owner || r.sub.Role >= "
                        "1000))))\n"));
  EXPECT_THAT(systemAuthModel(), Not(HasSubstr("%d")));
}

// Role x ownership x product x operation word: the predicates agree with the model texts, and the
// system check is the plain rule "storage: administrators only; otherwise 'admin' for
// administrators and every other word for the owner and administrators".
TEST(AuthorizationTest, TruthTableMatchesTheModelTexts) {
  // The roles straddle the threshold of 1000 with 999, 1000 and 1001, plus 0 and a negative role.
  const int32_t roles[] = {-1000, 0, 100, 999, 1000, 1001};
  const char* words[] = {"admin",        "read", "start",   "stop",  "reboot",
                         "restart_zul",  "fail", "destroy", "write", "get_scale_form_data",
                         "get-ssh-keys", ""};
  // "Storage" checks that the product comparison is case-sensitive: only the exact "storage" is
  // restricted to administrators.
  const char* products[] = {"zul", "brisel-3", "storage", "Storage", ""};
  int rows = 0;
  for (int32_t role : roles) {
    for (bool owner : {true, false}) {
      for (const char* product : products) {
        for (const char* act : words) {
          SCOPED_TRACE(::testing::Message() << "role " << role << (owner ? " owner " : " other ")
                                            << "product '" << product << "' act '" << act << "'");
          AuthSubject sub{"user-1", role};
          AuthObject obj{owner ? "user-1" : "user-2", product};
          bool general = authModelAllows(sub, obj, act);
          bool storageAware = systemAuthModelAllows(sub, obj, act);
          EXPECT_EQ(general, Matcher(authModel(), sub, obj, act).eval());
          EXPECT_EQ(storageAware, Matcher(systemAuthModel(), sub, obj, act).eval());

          // For example, role 100 as owner of "zul" with "start" is allowed through ownership,
          // while the same request on "storage" is refused.
          bool admin = role >= 1000;
          bool want = std::string_view(product) == "storage" ? admin
                      : std::string_view(act) == "admin"     ? admin
                                                             : owner || admin;
          dao::SystemDO system;
          system.Id = "sys-1";
          system.Owner = obj.Owner;
          system.Product = product;
          request::Caller caller{.id = "user-1", .role = role};
          // A fresh capture for each row makes the log check apply to this call only.
          testing::LogCapture logs;
          EXPECT_EQ(AuthorizeSystemOperation(caller, system, act), want);
          EXPECT_EQ(logs.contains("\"message\":\"Forbidden\""), !want);
          ++rows;
        }
      }
      // Administrator-only operations have no object: the matcher never reaches for one.
      for (const char* act : {"admin"}) {
        AuthSubject sub{"user-1", role};
        EXPECT_EQ(authModelAllows(sub, std::nullopt, act),
                  Matcher(authModel(), sub, std::nullopt, act).eval());
      }
    }
  }
  // 6 roles × 2 ownerships × 5 products × 12 words = 720 rows.
  EXPECT_EQ(rows, 6 * 2 * 5 * 12);
}

TEST(AuthorizationTest, RefusalsAreLoggedWithTheCallerTheSystemAndTheWord) {
  request::Caller user{.id = "u-7", .role = 100};
  request::Caller admin{.id = "a-1", .role = 1000};
  {
    testing::LogCapture logs;
    EXPECT_FALSE(AuthorizeAdminOperation(user, "admin"));
    // A refused administrator operation writes exactly one line, and that line has no systemId
    // field.
    ASSERT_EQ(logs.lines().size(), 1u);
    std::string line = logs.lines()[0];
    EXPECT_THAT(line, HasSubstr("\"userId\":\"u-7\""));
    EXPECT_THAT(line, HasSubstr("\"operation\":\"admin\""));
    EXPECT_THAT(line, Not(HasSubstr("systemId")));
  }
  {
    testing::LogCapture logs;
    EXPECT_TRUE(AuthorizeAdminOperation(admin, "admin"));
    EXPECT_TRUE(logs.lines().empty());
  }
  dao::SystemDO other;
  other.Id = "s-9";
  other.Owner = "u-8";
  other.Product = "zul";
  testing::LogCapture logs;
  EXPECT_FALSE(AuthorizeSystemOperation(user, other, "start"));
  // The substring pins the order of the fields as well as their values.
  EXPECT_THAT(logs.text(),
              HasSubstr("\"userId\":\"u-7\",\"systemId\":\"s-9\",\"operation\":\"start\""));

  // A context without a caller (never produced behind the authentication) is refused.
  request::Context empty;
  // A default Context has no caller and must be refused.
  EXPECT_FALSE(AuthorizeAdminOperationWithContext(empty, "admin"));
  request::Context withAdmin;
  withAdmin.setCaller(admin);
  EXPECT_TRUE(AuthorizeAdminOperationWithContext(withAdmin, "admin"));
}

}  // namespace
}  // namespace corvik::auth
