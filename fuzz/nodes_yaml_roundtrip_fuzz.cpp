// Every registry the service can hold must come back unchanged from the file
// it saves: records are made from the input (any text, valid UTF-8 or not,
// and any time the file form can carry), written, and read again. A write
// may refuse only text that is not UTF-8.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "check.h"
#include "registry/node_fields.h"
#include "registry/nodes_yaml.h"
#include "same_nodes.h"
#include "util/overloaded.h"
#include "util/timeval.h"
#include "util/utf8.h"

namespace brenlow::fuzz {
namespace {

// Most inputs are kept valid UTF-8, or nearly every write would be refused
// and the round trip rarely reached; one flag per text keeps the raw bytes.
std::string Text(FuzzedDataProvider& in) {
  const bool raw = in.ConsumeBool();
  std::string s = in.ConsumeRandomLengthString(96);
  if (raw || utf8::Valid(s)) return s;
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::Decode(s, i);
    if (d.rune == utf8::kInvalid) {
      out += static_cast<char>(static_cast<unsigned char>(s[i]) & 0x7f);
    } else {
      out.append(s, i, d.width);
    }
    i += d.width;
  }
  return out;
}

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The file holds a time as RFC 3339 in its own offset: a four-digit year
// there, and an offset of whole minutes below a day.
Time MakeTime(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return Time{};
  const int year = in.ConsumeIntegralInRange(0, 9999);
  const int month = in.ConsumeIntegralInRange(1, 12);
  const int day = in.ConsumeIntegralInRange(1, DaysIn(month, year));
  const int hour = in.ConsumeIntegralInRange(0, 23);
  const int minute = in.ConsumeIntegralInRange(0, 59);
  const int second = in.ConsumeIntegralInRange(0, 59);
  const int32_t nanos = in.ConsumeIntegralInRange<int32_t>(0, 999'999'999);
  const int32_t offset = in.ConsumeIntegralInRange(-(23 * 60 + 59), 23 * 60 + 59) * 60;
  return FromCivil(year, month, day, hour, minute, second, nanos, offset);
}

std::optional<Time> MaybeTime(FuzzedDataProvider& in) {
  if (!in.ConsumeBool()) return std::nullopt;
  return MakeTime(in);
}

Node MakeNode(FuzzedDataProvider& in) {
  Node n;
  for (const NodeField& f : kNodeFields) {
    const Overloaded make{
        [&](TextMember m) { n.*m.member = Text(in); },
        [&](SecretMember m) { n.*m.member = Text(in); },
        [&](TimeMember m) { n.*m.member = MakeTime(in); },
        [&](OptionalTimeMember m) { n.*m.member = MaybeTime(in); },
    };
    std::visit(make, f.member);
  }
  return n;
}

bool AllValid(const std::vector<Node>& nodes) {
  for (const Node& n : nodes) {
    for (const NodeField& f : kNodeFields) {
      const Overloaded valid{
          [&](TextMember m) { return utf8::Valid(n.*m.member); },
          [&](SecretMember m) { return utf8::Valid(n.*m.member); },
          [](TimeMember) { return true; },
          [](OptionalTimeMember) { return true; },
      };
      if (!std::visit(valid, f.member)) return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace brenlow::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenlow;
  using namespace brenlow::fuzz;
  FuzzedDataProvider in(data, size);
  std::vector<Node> nodes;
  while (nodes.size() < 8 && in.remaining_bytes() > 0 && in.ConsumeBool()) {
    nodes.push_back(MakeNode(in));
  }

  Result<std::string> text = WriteNodesYaml(nodes);
  if (!text) {
    Check(!AllValid(nodes), "a registry of valid UTF-8 text is refused", text.error().message());
    return 0;
  }
  Check(AllValid(nodes), "text that is not UTF-8 was written", Show("file", *text));

  Result<std::vector<Node>> back = ParseNodesYaml(*text);
  if (!back) {
    Broken("a written registry does not read", back.error().message() + "\n" + Show("file", *text));
  }
  CheckSameNodes(nodes, *back, "a written registry reads back different", Show("file", *text));

  Result<std::string> again = WriteNodesYaml(*back);
  Check(again.has_value() && *again == *text, "writing what was read gives other bytes",
        Show("first", *text) + Show("second", again ? *again : again.error().message()));

  Result<RegistryText> first = EncodeNodesYaml(nodes);
  Check(first.has_value() && first->text == *text, "encoding gives other bytes than writing",
        Show("file", *text));
  std::vector<Node> changed = nodes;
  while (!changed.empty() && in.remaining_bytes() > 0 && in.ConsumeBool()) {
    const size_t at = in.ConsumeIntegralInRange<size_t>(0, changed.size() - 1);
    if (in.ConsumeBool()) {
      changed.erase(changed.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      changed[at].Status = Text(in);
    }
  }
  if (in.remaining_bytes() > 0 && in.ConsumeBool()) changed.push_back(MakeNode(in));
  Result<std::string> scratch = WriteNodesYaml(changed);
  Result<RegistryText> copied = EncodeNodesYaml(changed, &nodes, &*first);
  Check(scratch.has_value() == copied.has_value() && (!scratch || *scratch == copied->text),
        "a save that copies unchanged records differs from one from scratch",
        Show("scratch", scratch ? *scratch : scratch.error().message()) +
            Show("copied", copied ? copied->text : copied.error().message()));
  return 0;
}
