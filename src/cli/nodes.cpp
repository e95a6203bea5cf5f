#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cli/root.h"
#include "util/paths.h"
#include "util/quote.h"
#include "util/timeval.h"
#include "util/utf8.h"

namespace brenlow::cli {
namespace {

using Row = std::array<std::string, 6>;

// Columns as wide as their widest cell (in characters, as printed) plus two
// spaces; the last column is not padded.
std::string FormatTable(const std::vector<Row>& rows) {
  std::array<size_t, 6> width{};
  for (const Row& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], utf8::CountRunes(row[i]));
  }
  std::string out;
  for (const Row& row : rows) {
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      out += row[i];
      out.append(width[i] - utf8::CountRunes(row[i]) + 2, ' ');
    }
    out += row.back();
    out += '\n';
  }
  return out;
}

Status ListNodes(const Streams& io) {
  Result<Store> store = loadNodesStore();
  if (!store) return Fail(store.error());
  const std::vector<Node>& nodes = store->List();
  if (nodes.empty()) {
    (void)io.out.Write("No nodes enrolled.\n");
    return {};
  }
  std::vector<Row> rows;
  rows.reserve(nodes.size() + 1);
  rows.push_back({"ID", "NAME", "IP", "VENUE", "STATUS", "CREATED"});
  for (const Node& n : nodes) {
    // Stored texts come from enrolling machines: a control character printed
    // raw could move the cursor, erase rows or forge a row of its own.
    rows.push_back({EscapeControls(n.ID), EscapeControls(n.Name), EscapeControls(n.IP),
                    EscapeControls(n.Venue), EscapeControls(n.Status),
                    EscapeControls(FormatMinute(n.CreatedAt))});
  }
  // Written whole so that a failing stream is reported as this command's
  // error rather than leaving half a table unnoticed.
  return io.out.Write(FormatTable(rows));
}

// Runs `change` on the registry through Update. The command line words
// every failure alike, whatever step it came from, so the step is dropped.
template <class F>
auto UpdateNodes(F&& change) -> Result<typename std::invoke_result_t<F&, Store&>::value_type> {
  Result<std::string> path = NodesFilePath();
  if (!path) return Fail(path.error());
  auto updated =
      Update(std::move(*path), std::forward<F>(change), Actor{"cli:" + UnixUserName(), ""});
  if (!updated) return Fail(std::move(updated.error().error));
  if constexpr (std::is_void_v<typename std::invoke_result_t<F&, Store&>::value_type>) {
    return {};
  } else {
    return std::move(*updated);
  }
}

// Approve and Deny share everything but the operation and the verb.
using Decide = Result<Node*> (Store::*)(std::string_view);

Status DecideNode(const std::string& id, Decide decide, std::string_view verb, const Streams& io) {
  Result<std::string> line = UpdateNodes([&](Store& store) -> Result<std::string> {
    Result<Node*> node = (store.*decide)(id);
    if (!node) return Fail(node.error());
    return std::string(verb) + " node " + EscapeControls((*node)->Name) + " (" +
           EscapeControls((*node)->ID) + ")\n";
  });
  if (!line) return Fail(line.error());
  (void)io.out.Write(*line);
  return {};
}

Status RemoveNode(const std::string& id, const Streams& io) {
  Status removed = UpdateNodes([&](Store& store) { return store.Remove(id); });
  if (!removed) return removed;
  (void)io.out.Write("Removed node " + EscapeControls(id) + "\n");
  return {};
}

}  // namespace

Result<Store> loadNodesStore() {
  Result<std::string> path = NodesFilePath();
  if (!path) return Fail(path.error());
  return Store::Load(std::move(*path));
}

std::unique_ptr<Command> NewNodesCommand() {
  auto nodes = std::make_unique<Command>("nodes", "Manage enrolled nodes");

  auto list = std::make_unique<Command>("list", "List all nodes");
  list->SetRun(
      [](Command&, const std::vector<std::string>&, const Streams& io) { return ListNodes(io); });
  nodes->AddCommand(std::move(list));

  auto approve = std::make_unique<Command>("approve <id>", "Approve a pending node enrollment");
  approve->SetArgs(ExactArgs(1));
  approve->SetRun([](Command&, const std::vector<std::string>& args, const Streams& io) {
    return DecideNode(args[0], &Store::Approve, "Approved", io);
  });
  nodes->AddCommand(std::move(approve));

  auto deny = std::make_unique<Command>("deny <id>", "Deny a pending node enrollment");
  deny->SetArgs(ExactArgs(1));
  deny->SetRun([](Command&, const std::vector<std::string>& args, const Streams& io) {
    return DecideNode(args[0], &Store::Deny, "Denied", io);
  });
  nodes->AddCommand(std::move(deny));

  auto remove = std::make_unique<Command>("remove <id>", "Remove a node from the store");
  remove->SetArgs(ExactArgs(1));
  remove->SetRun([](Command&, const std::vector<std::string>& args, const Streams& io) {
    return RemoveNode(args[0], io);
  });
  nodes->AddCommand(std::move(remove));
  return nodes;
}

}  // namespace brenlow::cli
