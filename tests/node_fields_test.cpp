// The table of a node's fields (registry/node_fields.h) against the places
// that loop over it: for every field of the table, so that a field added
// there is checked here without a new case. The bytes of each output are
// pinned by the tests of its own area.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/wire.h"
#include "join/client.h"
#include "json/json.h"
#include "registry/node_fields.h"
#include "registry/nodes_yaml.h"
#include "registry/verification.h"
#include "util/overloaded.h"
#include "util/timeval.h"
#include "web/pages.h"

namespace brenlow {
namespace {

// A record whose every field holds a value of its own, so that a value
// written under another field's name, or not at all, shows. The texts need
// quoting in YAML.
Node EveryFieldSet() {
  Node n;
  int day = 0;
  for (const NodeField& f : kNodeFields) {
    ++day;
    const std::string text = "#" + std::string(f.key) + ": x";
    const Time time = FromCivil(2026, 1, day, 10, 20, 30, day * 1000, (day - 7) * 3600);
    const Overloaded set{
        [&](TextMember m) { n.*m.member = text; },
        [&](SecretMember m) { n.*m.member = text; },
        [&](TimeMember m) { n.*m.member = time; },
        [&](OptionalTimeMember m) { n.*m.member = time; },
    };
    std::visit(set, f.member);
  }
  return n;
}

// The same record with every optional field absent.
Node OptionalFieldsAbsent() {
  Node n = EveryFieldSet();
  for (const NodeField& f : kNodeFields) {
    if (const auto* m = std::get_if<OptionalTimeMember>(&f.member)) n.*m->member = std::nullopt;
  }
  return n;
}

std::vector<std::string_view> Names(unsigned flag) {
  std::vector<std::string_view> out;
  for (const NodeField& f : kNodeFields) {
    if ((f.flags & flag) != 0) out.push_back(f.name);
  }
  return out;
}

TEST(NodeFieldsTest, EveryFieldComesBackFromTheFile) {
  const std::vector<Node> nodes = {EveryFieldSet(), OptionalFieldsAbsent()};
  Result<std::string> text = WriteNodesYaml(nodes);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  Result<std::vector<Node>> back = ParseNodesYaml(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0], nodes[0]) << *text;
  EXPECT_EQ((*back)[1], nodes[1]) << *text;
}

// The reply's members are the fields marked for it, in the table's order,
// each with its own value; a secret never shows, not even as its code.
TEST(NodeFieldsTest, TheReplyHasItsFieldsInTableOrder) {
  const Node n = EveryFieldSet();
  const std::string reply = api::wire::Encode(api::wire::nodeToResponse(n));
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(reply, ec);
  ASSERT_FALSE(ec) << reply;
  std::vector<std::string_view> names;
  for (const auto& member : v.as_object()) names.push_back(member.key());
  EXPECT_EQ(names, Names(kInReply)) << reply;
  for (const NodeField& f : kNodeFields) {
    SCOPED_TRACE(f.key);
    if (const auto* m = std::get_if<SecretMember>(&f.member)) {
      EXPECT_EQ(reply.find(n.*m->member), std::string::npos);
      EXPECT_EQ(reply.find(VerificationCode(n.*m->member)), std::string::npos);
    }
    const boost::json::value* got = v.as_object().if_contains(f.name);
    if (got == nullptr) continue;  // which are there is checked above
    const Overloaded want{
        [&](TextMember m) { return n.*m.member; },
        [&](SecretMember m) { return VerificationCode(n.*m.member); },
        [&](TimeMember m) { return api::wire::FormatUTC(n.*m.member); },
        [&](OptionalTimeMember m) { return api::wire::FormatUTC(*(n.*m.member)); },
    };
    EXPECT_EQ(got->as_string(), std::visit(want, f.member));
  }
  const std::string without = api::wire::Encode(api::wire::nodeToResponse(OptionalFieldsAbsent()));
  for (const NodeField& f : kNodeFields) {
    if (std::holds_alternative<OptionalTimeMember>(f.member)) {
      EXPECT_EQ(without.find("\"" + std::string(f.name) + "\""), std::string::npos) << f.name;
    }
  }
}

// A client sets the fields a node sends and nothing else: the ID, the
// token, the status and the times are the registry's to make.
TEST(NodeFieldsTest, AnEnrollmentSetsOnlyWhatANodeSends) {
  api::wire::Writer w;
  w.BeginObject();
  for (const NodeField& f : kNodeFields) {
    w.Key(f.name);
    w.String("sent " + std::string(f.name));
    if (f.key != f.name) {
      w.Key(f.key);
      w.String("sent " + std::string(f.key));
    }
  }
  w.EndObject();
  const std::string body = std::move(w).Take();
  Result<api::wire::EnrollRequest> req = api::wire::DecodeEnrollRequest(body);
  ASSERT_TRUE(req.has_value()) << req.error().message();
  Node want;
  for (const NodeField& f : kNodeFields) {
    if ((f.flags & kSentByNode) != 0) {
      want.*std::get<TextMember>(f.member).member = "sent " + std::string(f.name);
    }
  }
  EXPECT_EQ(*req, want) << body;
}

// join may not use the registry's table, so it keeps its own list of what
// a node sends; the two must name the same members in the same order.
TEST(NodeFieldsTest, JoinSendsWhatTheServerTakesFromANode) {
  std::vector<std::string_view> sent;
  for (const auto& [name, member] : join::kEnrollMembers) sent.push_back(name);
  EXPECT_EQ(sent, Names(kSentByNode));
}

// Each field with a page label has its row on the detail page, in the
// table's order, with its value (a secret's code, never the secret).
TEST(NodeFieldsTest, TheDetailPageHasARowPerLabelledField) {
  ASSERT_TRUE(web::LoadPages().has_value());
  for (const Node& n : {EveryFieldSet(), OptionalFieldsAbsent()}) {
    web::pageData data;
    data.Node = &n;
    http::Response page;
    web::renderPage(page, "node_detail.html", data);
    const std::string& b = page.body;
    size_t at = 0;
    for (const NodeField& f : kNodeFields) {
      if (f.page_label.empty()) continue;
      SCOPED_TRACE(f.key);
      const std::string label =
          "<div class=\"detail-label\">" + std::string(f.page_label) + "</div>";
      using Value = std::optional<std::string>;
      const Overloaded value{
          [&](TextMember m) -> Value { return n.*m.member; },
          [&](SecretMember m) -> Value {
            EXPECT_EQ(b.find(n.*m.member), std::string::npos);
            return VerificationCode(n.*m.member);
          },
          [&](TimeMember m) -> Value { return FormatSecond(n.*m.member); },
          [&](OptionalTimeMember m) -> Value {
            if (!(n.*m.member)) return std::nullopt;
            return FormatSecond(*(n.*m.member));
          },
      };
      const Value want = std::visit(value, f.member);
      const size_t row = b.find(label, at);
      if (!want) {
        EXPECT_EQ(row, std::string::npos);
        continue;
      }
      ASSERT_NE(row, std::string::npos) << b;
      const std::string line = b.substr(row, b.find('\n', row) - row);
      EXPECT_NE(line.find(">" + *want + "<"), std::string::npos) << line;
      at = row + label.size();
    }
  }
}

}  // namespace
}  // namespace brenlow
