#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "api/wire.h"
#include "cli/root.h"
#include "registry/audit.h"
#include "registry/node_fields.h"
#include "registry/registry.h"
#include "registry/verification.h"
#include "registry/yaml_writer.h"
#include "util/overloaded.h"
#include "util/paths.h"
#include "util/quote.h"
#include "util/timeval.h"
#include "util/utf8.h"

namespace brenlow::cli {
namespace {

using Row = std::vector<std::string>;

// Columns as wide as their widest cell (in characters, as printed) plus two
// spaces; the last column is not padded.
std::string FormatTable(const std::vector<Row>& rows) {
  std::vector<size_t> width;
  for (const Row& row : rows) {
    width.resize(std::max(width.size(), row.size()));
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], utf8::CountRunes(row[i]));
  }
  std::string out;
  for (const Row& row : rows) {
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      out += row[i];
      out.append(width[i] - utf8::CountRunes(row[i]) + 2, ' ');
    }
    if (!row.empty()) out += row.back();
    // An empty last cell leaves the padding before it: not worth keeping.
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += '\n';
  }
  return out;
}

// Values of the nodes flags; never freed. Reset by NewNodesCommand.
struct NodesFlags {
  std::string list_output;
  std::string show_output;
  std::string status;
  std::string district;
  bool all_pending = false;
  bool yes = false;
};

NodesFlags& nodes_flags() {
  static auto* flags = new NodesFlags;
  return *flags;
}

// Writes the JSON text `json` and a line feed. Stored texts come from
// enrolling machines, and JSON lets C1 and bidirectional controls stand raw
// in its strings: escaped, the value stays the same and the terminal is
// left alone.
Status WriteJson(const Streams& io, std::string_view json) {
  return io.out.Write(EscapeInJson(json, JsonEscapes::kTerminal) + "\n");
}

Status BadFlag(std::string message) {
  return Fail(std::move(message), ErrorKind::kInvalidArgument);
}

// Whether `n` passes --status (a comma-separated list) and --district.
bool Selected(const Node& n, const std::vector<std::string>& statuses,
              const std::string& district) {
  if (!statuses.empty() &&
      std::find(statuses.begin(), statuses.end(), n.Status) == statuses.end()) {
    return false;
  }
  return district.empty() || n.District == district;
}

std::vector<std::string> SplitStatuses(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    const size_t comma = text.find(',', start);
    const std::string part = text.substr(start, comma == std::string::npos ? comma : comma - start);
    if (!part.empty()) out.push_back(part);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// The fields in the order the command line shows them: the table's, but
// with the verification codes of secrets after the record's own fields,
// where the listings have always had them.
constexpr auto kShownOrder = [] {
  std::array<const NodeField*, kNodeFieldCount> out{};
  size_t i = 0;
  for (const NodeField& f : kNodeFields) {
    if (!IsSecret(f)) out[i++] = &f;
  }
  for (const NodeField& f : kNodeFields) {
    if (IsSecret(f)) out[i++] = &f;
  }
  return out;
}();

// The record in the admin API's form, with the verification code of each
// secret after its members: the API's replies leave the codes out.
api::wire::NodeResponse Listed(const Node& n) {
  api::wire::NodeResponse r = api::wire::nodeToResponse(n);
  for (const NodeField* f : kShownOrder) {
    if (const auto* secret = std::get_if<SecretMember>(&f->member)) {
      r.members.push_back({f->name, VerificationCode(n.*secret->member)});
    }
  }
  return r;
}

// The members of `r` as one YAML list item, in the JSON form's order.
void AppendYamlNode(std::string& out, const api::wire::NodeResponse& r) {
  bool first = true;
  for (const api::wire::NodeResponse::Member& m : r.members) {
    out += first ? "- " : "  ";
    out += m.name;
    out += ": ";
    AppendTextValue(out, m.value, 4);
    first = false;
  }
}

// The cell of field `f` of `n` in a table. Stored texts come from enrolling
// machines: a control character printed raw could move the cursor, erase
// rows or forge a row of its own.
std::string Cell(const NodeField& f, const Node& n) {
  const Overloaded cell{
      [&](TextMember m) { return EscapeControls(n.*m.member); },
      [&](SecretMember m) { return VerificationCode(n.*m.member); },
      [&](TimeMember m) { return EscapeControls(FormatMinute(n.*m.member)); },
      [&](OptionalTimeMember m) {
        const std::optional<Time>& t = n.*m.member;
        return t ? EscapeControls(FormatMinute(*t)) : std::string();
      },
  };
  return std::visit(cell, f.member);
}

// The rows of a table of `nodes` with `columns`, headings first.
std::vector<Row> TableRows(std::span<const NodeField* const> columns,
                           std::span<const Node* const> nodes) {
  std::vector<Row> rows;
  rows.reserve(nodes.size() + 1);
  Row& headings = rows.emplace_back();
  for (const NodeField* f : columns) headings.emplace_back(f->heading);
  for (const Node* n : nodes) {
    Row& row = rows.emplace_back();
    row.reserve(columns.size());
    for (const NodeField* f : columns) row.push_back(Cell(*f, *n));
  }
  return rows;
}

Status ListNodes(const Streams& io) {
  const NodesFlags& f = nodes_flags();
  const std::string& output = f.list_output;
  if (output != "table" && output != "wide" && output != "json" && output != "yaml") {
    return BadFlag("invalid --output " + Quote(output) + ": want table, wide, json or yaml");
  }
  Result<Store> store = loadNodesStore();
  if (!store) return Fail(store.error());
  const std::vector<std::string> statuses = SplitStatuses(f.status);
  std::vector<const Node*> nodes;
  for (const Node& n : store->List()) {
    if (Selected(n, statuses, f.district)) nodes.push_back(&n);
  }
  if (output == "json") {
    api::wire::Writer w;
    w.BeginArray();
    for (const Node* n : nodes) api::wire::Append(w, Listed(*n));
    w.EndArray();
    return WriteJson(io, std::move(w).Take());
  }
  if (output == "yaml") {
    if (nodes.empty()) return io.out.Write("[]\n");
    std::string out;
    for (const Node* n : nodes) AppendYamlNode(out, Listed(*n));
    return io.out.Write(out);
  }
  if (nodes.empty()) {
    const bool filtered = !statuses.empty() || !f.district.empty();
    (void)io.out.Write(filtered && !store->List().empty() ? "No nodes match.\n"
                                                          : "No nodes enrolled.\n");
    return {};
  }
  const unsigned view = output == "wide" ? kInWide : kInList;
  std::vector<const NodeField*> columns;
  for (const NodeField* f : kShownOrder) {
    if ((f->flags & view) != 0) columns.push_back(f);
  }
  // Written whole so that a failing stream is reported as this command's
  // error rather than leaving half a table unnoticed.
  return io.out.Write(FormatTable(TableRows(columns, nodes)));
}

// The trail of the registry at `nodesPath`, of one node when `node` is set.
Result<std::vector<AuditEntry>> Trail(const std::string& nodesPath, std::string_view node) {
  return ReadAudit(AuditPath(nodesPath), node);
}

void AppendAuditJson(api::wire::Writer& w, const AuditEntry& e, bool withNode) {
  w.BeginObject();
  w.Key("time");
  w.String(FormatRFC3339Nano(e.time));
  w.Key("action");
  w.String(e.action);
  if (withNode) {
    w.Key("node");
    w.String(e.node);
    w.Key("name");
    w.String(e.name);
  }
  w.Key("actor");
  w.String(e.actor.who);
  if (!e.actor.remote.empty()) {
    w.Key("remote");
    w.String(e.actor.remote);
  }
  w.EndObject();
}

Status ShowNode(const std::string& id, const Streams& io) {
  const std::string& output = nodes_flags().show_output;
  if (output != "text" && output != "json" && output != "yaml") {
    return BadFlag("invalid --output " + Quote(output) + ": want json or yaml");
  }
  Result<std::string> path = NodesFilePath();
  if (!path) return Fail(path.error());
  Result<Store> store = Store::Load(*path);
  if (!store) return Fail(store.error());
  Result<const Node*> found = std::as_const(*store).GetByID(id);
  if (!found) return Fail(found.error());
  const Node& n = **found;
  Result<std::vector<AuditEntry>> history = Trail(*path, n.ID);
  if (!history) return Fail(history.error());
  std::reverse(history->begin(), history->end());  // newest first

  // Times in the offset they were stored with, as the file holds them.
  struct Shown {
    const NodeField* field;
    std::optional<std::string> value;  // nullopt: left out
  };
  std::vector<Shown> fields;
  for (const NodeField* f : kShownOrder) {
    using Value = std::optional<std::string>;
    const Overloaded value{
        [&](TextMember m) -> Value { return n.*m.member; },
        [&](SecretMember m) -> Value { return VerificationCode(n.*m.member); },
        [&](TimeMember m) -> Value { return FormatRFC3339Nano(n.*m.member); },
        [&](OptionalTimeMember m) -> Value {
          const std::optional<Time>& t = n.*m.member;
          if (!t) return std::nullopt;
          return FormatRFC3339Nano(*t);
        },
    };
    fields.push_back({f, std::visit(value, f->member)});
  }
  if (output == "json") {
    api::wire::Writer w;
    w.BeginObject();
    for (const auto& [field, value] : fields) {
      if (!value) continue;
      w.Key(field->name);
      w.String(*value);
    }
    w.Key("history");
    w.BeginArray();
    for (const AuditEntry& e : *history) AppendAuditJson(w, e, false);
    w.EndArray();
    w.EndObject();
    return WriteJson(io, std::move(w).Take());
  }
  std::string out;
  if (output == "yaml") {
    for (const auto& [field, value] : fields) {
      if (!value) continue;
      out += field->name;
      out += ": ";
      AppendTextValue(out, *value, 2);
    }
    out += history->empty() ? "history: []\n" : "history:\n";
    for (const AuditEntry& e : *history) {
      out += "  - time: " + FormatRFC3339Nano(e.time) + "\n    action: ";
      AppendTextValue(out, e.action, 6);
      out += "    actor: ";
      AppendTextValue(out, e.actor.who, 6);
      if (!e.actor.remote.empty()) {
        out += "    remote: ";
        AppendTextValue(out, e.actor.remote, 6);
      }
    }
    return io.out.Write(out);
  }
  std::vector<Row> rows;
  for (const auto& [field, value] : fields) {
    if (!value) continue;
    rows.push_back({std::string(field->label) + ":", EscapeControls(*value)});
  }
  out = FormatTable(rows);
  out += "\nHistory:\n";
  if (history->empty()) out += "  (no changes recorded in the audit trail)\n";
  std::vector<Row> past;
  for (const AuditEntry& e : *history) {
    past.push_back({"  " + FormatRFC3339Nano(e.time), EscapeControls(e.action),
                    EscapeControls(e.actor.who), EscapeControls(e.actor.remote)});
  }
  out += FormatTable(past);
  return io.out.Write(out);
}

// Runs `change` on the registry through Update, on a Registry of its own:
// a command makes one change and ends. The command line words
// every failure alike, whatever step it came from, so the step is dropped.
template <class F>
auto UpdateNodes(F&& change) -> Result<typename std::invoke_result_t<F&, Store&>::value_type> {
  Result<std::string> path = NodesFilePath();
  if (!path) return Fail(path.error());
  Registry registry(std::move(*path));
  auto updated = registry.Update(std::forward<F>(change), Actor{"cli:" + UnixUserName(), ""});
  if (!updated) return Fail(std::move(updated.error().error));
  if constexpr (std::is_void_v<typename std::invoke_result_t<F&, Store&>::value_type>) {
    return {};
  } else {
    return std::move(*updated);
  }
}

// One change per ID, all in one locked load-change-save. Each ID's line is
// its success message or its error.
struct Outcome {
  std::string line;  // success message
  std::optional<Error> error;
};

// Applies `one` to every ID in one save and prints a line per ID, in order:
// successes on standard output, errors on standard error. With one ID the
// command reports exactly as a single change does: its error, with usage.
template <class F>
Status ChangeEach(Command& cmd, const std::vector<std::string>& ids, F&& one, const Streams& io) {
  // Filled by the change, which runs once while this call waits for it.
  std::vector<Outcome> outcomes;
  bool changed = false;
  Status done = UpdateNodes([&](Store& store) -> Status {
    outcomes.clear();
    changed = false;
    for (const std::string& id : ids) {
      Result<std::string> line = one(store, id);
      changed = changed || line.has_value();
      outcomes.push_back(line ? Outcome{std::move(*line), std::nullopt}
                              : Outcome{"", std::move(line).error()});
    }
    // Nothing changed, nothing to save: the refusals are the outcome.
    if (!changed) return Fail("no change", ErrorKind::kInvalidState);
    return {};
  });
  if (!done && (changed || outcomes.size() != ids.size())) return done;
  if (ids.size() == 1) {
    if (outcomes[0].error) return Fail(*outcomes[0].error);
    (void)io.out.Write(outcomes[0].line);
    return {};
  }
  bool failed = false;
  for (const Outcome& o : outcomes) {
    if (o.error) {
      failed = true;
      (void)io.err.Write("Error: " + o.error->message() + "\n");
    } else {
      (void)io.out.Write(o.line);
    }
  }
  if (failed) cmd.SetExitStatus(1);
  return {};
}

// Approve and Deny share everything but the operation and the verb.
using Decide = Result<Node*> (Store::*)(std::string_view);

// What tells the pending nodes apart when the administrator is asked about
// them, in an order of its own.
constexpr const NodeField* kPendingColumns[] = {&FieldByKey("id"), &FieldByKey("name"),
                                                &FieldByKey("district"), &FieldByKey("ip"),
                                                &FieldByKey("token")};

// The IDs of every pending node (of --district), asking on a terminal
// before they are decided; nullopt when the administrator said no.
Result<std::optional<std::vector<std::string>>> PendingToDecide(std::string_view verb,
                                                                const Streams& io) {
  const NodesFlags& f = nodes_flags();
  Result<Store> store = loadNodesStore();
  if (!store) return Fail(store.error());
  std::vector<std::string> ids;
  std::vector<const Node*> pending;
  for (const Node& n : store->List()) {
    if (n.Status != kStatusPending || (!f.district.empty() && n.District != f.district)) continue;
    ids.push_back(n.ID);
    pending.push_back(&n);
  }
  if (ids.empty()) return std::optional<std::vector<std::string>>(std::move(ids));
  if (f.yes) return std::optional<std::vector<std::string>>(std::move(ids));
  const bool terminal = io.out.IsTerminal() && ::isatty(STDIN_FILENO) == 1;
  if (!terminal) {
    return Fail("--all-pending needs --yes when not run on a terminal",
                ErrorKind::kInvalidArgument);
  }
  (void)io.out.Write(FormatTable(TableRows(kPendingColumns, pending)));
  (void)io.out.Write(std::string(verb) + " these " + std::to_string(ids.size()) + " nodes? [y/N] ");
  std::string answer;
  char c;
  while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') answer += c;
  if (answer != "y" && answer != "Y" && answer != "yes")
    return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(ids));
}

Status DecideNodes(Command& cmd, const std::vector<std::string>& args, Decide decide,
                   std::string_view verb, std::string_view question, const Streams& io) {
  const NodesFlags& f = nodes_flags();
  std::vector<std::string> ids = args;
  if (f.all_pending) {
    if (!args.empty()) return BadFlag("--all-pending takes no IDs");
    Result<std::optional<std::vector<std::string>>> pending = PendingToDecide(question, io);
    if (!pending) return Fail(pending.error());
    if (!*pending) {
      (void)io.out.Write("Nothing changed.\n");
      return {};
    }
    ids = std::move(**pending);
    if (ids.empty()) {
      (void)io.out.Write("No pending nodes.\n");
      return {};
    }
  } else if (!f.district.empty() || f.yes) {
    return BadFlag(std::string(f.yes ? "--yes" : "--district") + " goes with --all-pending");
  } else if (args.empty()) {
    return BadFlag("accepts 1 arg(s), received 0");
  }
  return ChangeEach(
      cmd, ids,
      [&](Store& store, const std::string& id) -> Result<std::string> {
        Result<Node*> node = (store.*decide)(id);
        if (!node) return Fail(node.error());
        return std::string(verb) + " node " + EscapeControls((*node)->Name) + " (" +
               EscapeControls((*node)->ID) + ")\n";
      },
      io);
}

Status RemoveNodes(Command& cmd, const std::vector<std::string>& ids, const Streams& io) {
  return ChangeEach(
      cmd, ids,
      [](Store& store, const std::string& id) -> Result<std::string> {
        if (Status removed = store.Remove(id); !removed) return Fail(removed.error());
        return "Removed node " + EscapeControls(id) + "\n";
      },
      io);
}

// At least one argument, with the same wording as ExactArgs(1) when none is given.
ArgsFunc AtLeastOneArg() {
  return [](const Command&, const std::vector<std::string>& args) -> Status {
    if (args.empty()) return Fail("accepts 1 arg(s), received 0", ErrorKind::kInvalidArgument);
    return {};
  };
}

}  // namespace

Result<Store> loadNodesStore() {
  Result<std::string> path = NodesFilePath();
  if (!path) return Fail(path.error());
  return Store::Load(std::move(*path));
}

std::unique_ptr<Command> NewNodesCommand() {
  NodesFlags& f = nodes_flags();
  f = NodesFlags{};
  auto nodes = std::make_unique<Command>("nodes", "Manage enrolled nodes");

  auto list = std::make_unique<Command>("list", "List all nodes");
  list->Flags().String(&f.list_output, "output", 'o', "table",
                       "output format: table, wide, json or yaml");
  list->Flags().String(&f.status, "status", '\0', "",
                       "only nodes with one of these statuses (comma-separated)");
  list->Flags().String(&f.district, "district", '\0', "", "only nodes of this district");
  list->SetRun(
      [](Command&, const std::vector<std::string>&, const Streams& io) { return ListNodes(io); });
  nodes->AddCommand(std::move(list));

  auto show =
      std::make_unique<Command>("show <id>", "Show every field of one node and its history");
  show->Flags().String(&f.show_output, "output", 'o', "text", "output format: text, json or yaml");
  show->SetArgs(ExactArgs(1));
  show->SetRun([](Command&, const std::vector<std::string>& args, const Streams& io) {
    return ShowNode(args[0], io);
  });
  nodes->AddCommand(std::move(show));

  auto decide_flags = [&f](Command& cmd) {
    cmd.Flags().Bool(&f.all_pending, "all-pending", '\0', false,
                     "every pending node (of --district)");
    cmd.Flags().String(&f.district, "district", '\0', "", "with --all-pending: only this district");
    cmd.Flags().Bool(&f.yes, "yes", 'y', false, "with --all-pending: do not ask for confirmation");
  };

  auto approve = std::make_unique<Command>("approve <id>", "Approve a pending node enrollment");
  decide_flags(*approve);
  approve->SetRun([](Command& cmd, const std::vector<std::string>& args, const Streams& io) {
    return DecideNodes(cmd, args, &Store::Approve, "Approved", "Approve", io);
  });
  nodes->AddCommand(std::move(approve));

  auto deny = std::make_unique<Command>("deny <id>", "Deny a pending node enrollment");
  decide_flags(*deny);
  deny->SetRun([](Command& cmd, const std::vector<std::string>& args, const Streams& io) {
    return DecideNodes(cmd, args, &Store::Deny, "Denied", "Deny", io);
  });
  nodes->AddCommand(std::move(deny));

  auto remove = std::make_unique<Command>("remove <id>", "Remove a node from the store");
  remove->SetArgs(AtLeastOneArg());
  remove->SetRun([](Command& cmd, const std::vector<std::string>& args, const Streams& io) {
    return RemoveNodes(cmd, args, io);
  });
  nodes->AddCommand(std::move(remove));
  return nodes;
}

std::unique_ptr<Command> NewAuditCommand() {
  struct AuditFlags {
    std::string node;
    std::string since;
    std::string output;
  };
  static auto* f = new AuditFlags;
  *f = AuditFlags{};
  auto cmd = std::make_unique<Command>(
      "audit", "Print the audit trail of changes to the registry",
      "Print the audit trail kept beside the registry (audit.log): one line per change,\n"
      "oldest first, with who made it.");
  cmd->Flags().String(&f->node, "node", '\0', "", "only the changes of this node ID");
  cmd->Flags().String(&f->since, "since", '\0', "",
                      "only changes within this long ago (90m, 24h, 7d)");
  cmd->Flags().String(&f->output, "output", 'o', "table", "output format: table or json");
  cmd->SetArgs(NoArgs());
  cmd->SetRun([](Command&, const std::vector<std::string>&, const Streams& io) -> Status {
    if (f->output != "table" && f->output != "json") {
      return BadFlag("invalid --output " + Quote(f->output) + ": want table or json");
    }
    std::optional<int64_t> after;
    if (!f->since.empty()) {
      Result<std::chrono::seconds> since = ParseDuration("--since", f->since);
      if (!since) return Fail(since.error());
      after = Now().unix_seconds - since->count();
    }
    Result<std::string> path = NodesFilePath();
    if (!path) return Fail(path.error());
    Result<std::vector<AuditEntry>> trail = Trail(*path, f->node);
    if (!trail) return Fail(trail.error());
    std::vector<const AuditEntry*> shown;
    for (const AuditEntry& e : *trail) {
      if (!after || e.time.unix_seconds >= *after) shown.push_back(&e);
    }
    if (f->output == "json") {
      api::wire::Writer w;
      w.BeginArray();
      for (const AuditEntry* e : shown) AppendAuditJson(w, *e, true);
      w.EndArray();
      return WriteJson(io, std::move(w).Take());
    }
    if (shown.empty()) return io.out.Write("No changes recorded.\n");
    std::vector<Row> rows = {{"TIME", "ACTION", "NODE", "NAME", "ACTOR", "REMOTE"}};
    for (const AuditEntry* e : shown) {
      rows.push_back({FormatRFC3339Nano(e->time), EscapeControls(e->action),
                      EscapeControls(e->node), EscapeControls(e->name),
                      EscapeControls(e->actor.who), EscapeControls(e->actor.remote)});
    }
    return io.out.Write(FormatTable(rows));
  });
  return cmd;
}

}  // namespace brenlow::cli
