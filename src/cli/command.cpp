/*
 * Implements a tree of commands whose flags write straight into variables the caller registers,
 * and the help, usage and error text built from that tree. Execute adds the default help and
 * completion commands, then Find walks the words past flags to the deepest matching subcommand.
 * Run then parses the arguments against AllFlags: the command's own flags, then the persistent
 * flags of it and each ancestor, with the first flag of a name winning. It either reports that
 * help was asked for or checks the positional words and calls the body. Flags copied into a merged
 * set keep the same target pointers, so parsing a merged set still writes the registered
 * variables.
 */
#include "cli/command.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "cli/completion.h"
#include "util/ascii.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace brenlow::cli {
namespace {

// Help and error output has nowhere else to go when its stream fails, so a
// failed write there is dropped; only command bodies report write errors.
void Emit(Writer& w, std::string_view text) { (void)w.Write(text); }

// A shorter s yields all of s, which cannot equal the longer prefix; an empty prefix always
// matches.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Width counts runes, not bytes, so names with multi-byte letters still line up; a string already
// that wide is returned as it is, never cut. Example: "né" (3 bytes, 2 runes) padded to 5 gets 3
// spaces.
std::string RightPad(std::string_view s, size_t width) {
  std::string out(s);
  const size_t runes = utf8::CountRunes(s);
  if (runes < width) out.append(width - runes, ' ');
  return out;
}

// Edit distance, compared byte by byte after lower-casing.
size_t Levenshtein(std::string_view a, std::string_view b) {
  // Keeps one row of the table: before each cell is overwritten, diag holds the previous row's
  // value at column j-1. Example: "Help" against "hlep" lowers to "help"/"hlep" and gives 2, as a
  // swap of two letters costs two substitutions.
  const std::string s = AsciiLower(a), t = AsciiLower(b);
  std::vector<size_t> row(t.size() + 1);
  for (size_t j = 0; j <= t.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= s.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= t.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (s[i - 1] == t[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[t.size()];
}

// One byte as a quoted character literal, the way the parser names a
// shorthand in its messages: 'x', '\'', '\x01'.
std::string QuoteChar(char c) {
  // The two quote characters are handled by hand so that a single quote comes out escaped and a
  // double quote does not.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string encoded;
  utf8::Append(encoded, static_cast<unsigned char>(c));
  std::string quoted = Quote(encoded);
  quoted.front() = '\'';
  quoted.back() = '\'';
  return quoted;
}

// Only these exact spellings parse; "yes" or " true" return false and leave out unchanged.
bool ParseBool(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) {
    out = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
    out = false;
    return true;
  }
  return false;
}

// True when `s` is a flag word whose value is the next word. While the
// command is still being resolved, a flag that the commands passed so far do
// not declare (the help flag included, as it is added later) is taken to
// have a value.
bool ConsumesNextWord(std::string_view s, const FlagSet& flags) {
  // A word such as "--name=v" or "-x=v" carries its own value, so the next word stays free.
  if (s.find('=') != std::string_view::npos) return false;
  if (StartsWith(s, "--")) {
    const Flag* f = flags.Lookup(s.substr(2));
    return f == nullptr || f->TakesValue();
  }
  // Only a lone shorthand such as "-c" can take the next word; a cluster such as "-vc" never does
  // here.
  if (s.size() == 2 && s[0] == '-') {
    const Flag* f = flags.LookupShorthand(s[1]);
    return f == nullptr || f->TakesValue();
  }
  return false;
}

// The words of `args` that may name subcommands.
std::vector<std::string> StripFlags(const std::vector<std::string>& args, const FlagSet& flags) {
  // Example: {"--config", "prod", "deploy"} with --config unknown gives {"deploy"}, since "prod"
  // is taken as the flag's value; a lone "-" is never kept.
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (ConsumesNextWord(s, flags)) {
      ++i;
      continue;
    }
    if (!s.empty() && s[0] != '-') words.push_back(s);
  }
  return words;
}

// `args` without the first occurrence of the command word `word`.
std::vector<std::string> WithoutWord(std::vector<std::string> args, std::string_view word,
                                     const FlagSet& flags) {
  // Scans the same way as StripFlags, so a flag value that equals the word is skipped. Example:
  // {"--name", "run", "run"} with --name taking a value removes only the third word.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (ConsumesNextWord(s, flags)) {
      ++i;
      continue;
    }
    if (!StartsWith(s, "-") && s == word) {
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  return args;
}

bool CanBackquote(std::string_view s) {
  // Rejects invalid UTF-8, U+FEFF, ASCII control bytes except tab, DEL and the backquote itself;
  // other multi-byte runes are accepted.
  for (size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::Decode(s, i);
    i += d.width;
    if (d.rune == utf8::kInvalid || d.rune == 0xFEFF) return false;
    if (d.width > 1) continue;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

}  // namespace

Status FdWriter::Write(std::string_view text) {
  // write may take only part of the text, so the rest is written in a loop; an interrupted call is
  // retried.
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write", name_));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Any type other than the two list and text kinds is treated as a bool; a string-array flag
// appends once per occurrence.
Status Flag::Set(std::string_view value) const {
  if (type == FlagType::kString) {
    *string_value = std::string(value);
    return {};
  }
  if (type == FlagType::kStrings) {
    strings_value->emplace_back(value);
    return {};
  }
  // A rejected bool value leaves the target as it was.
  if (ParseBool(value, *bool_value)) return {};
  // Worded as tools of the cobra/pflag family word it, which users and their
  // scripts already recognise.
  std::string shown =
      shorthand != '\0' ? std::string("-") + shorthand + ", --" + name : "--" + name;
  return Fail("invalid argument " + Quote(value) + " for " + Quote(shown) +
                  " flag: strconv.ParseBool: parsing " + Quote(value) + ": invalid syntax",
              ErrorKind::kInvalidArgument);
}

Flag& FlagSet::Bool(bool* target, std::string name, char shorthand, bool def, std::string usage) {
  *target = def;
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = shorthand;
  f->usage = std::move(usage);
  f->type = FlagType::kBool;
  f->bool_value = target;
  f->default_text = def ? "true" : "false";
  flags_.push_back(std::move(f));
  return *flags_.back();
}

Flag& FlagSet::String(std::string* target, std::string name, char shorthand, std::string def,
                      std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = shorthand;
  f->usage = std::move(usage);
  f->type = FlagType::kString;
  f->string_value = target;
  // Copied before the move on the next line, which empties def.
  f->default_text = def;
  *target = std::move(def);
  flags_.push_back(std::move(f));
  return *flags_.back();
}

Flag& FlagSet::Strings(std::vector<std::string>* target, std::string name, char shorthand,
                       std::string usage) {
  // A string array has no default text, so its usage line never shows one.
  target->clear();
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = shorthand;
  f->usage = std::move(usage);
  f->type = FlagType::kStrings;
  f->strings_value = target;
  flags_.push_back(std::move(f));
  return *flags_.back();
}

bool FlagSet::Add(const Flag& flag) {
  // The first flag of a name wins; AllFlags and LocalFlags depend on this for shadowing.
  // Shorthands are not checked, and LookupShorthand returns the first match.
  if (Lookup(flag.name) != nullptr) return false;
  flags_.push_back(std::make_unique<Flag>(flag));
  return true;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

const Flag* FlagSet::LookupShorthand(char c) const {
  if (c == '\0') return nullptr;
  for (const auto& f : flags_) {
    if (f->shorthand == c) return f.get();
  }
  return nullptr;
}

std::vector<const Flag*> FlagSet::Sorted() const {
  std::vector<const Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  // The pointers stay valid only as long as this set and its flags_ live.
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

std::string FlagSet::FlagUsages() const {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const Flag* f : Sorted()) {
    // Example: "  -h, --help" is 12 bytes and "      --config string" is 21, so usage text starts
    // at column 24 and the help line gets 12 spaces; widths are counted in bytes.
    std::string left = f->shorthand != '\0' ? std::string("  -") + f->shorthand + ", --" + f->name
                                            : "      --" + f->name;
    if (f->type == FlagType::kString) left += " string";
    if (f->type == FlagType::kStrings) left += " stringArray";
    std::string usage = f->usage;
    // A text default is shown only when non-empty, a bool only when true, a string array never.
    if (f->type == FlagType::kString && !f->default_text.empty()) {
      usage += " (default " + Quote(f->default_text) + ")";
    } else if (f->type == FlagType::kBool && f->default_text != "false") {
      usage += " (default " + f->default_text + ")";
    }
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(usage));
  }
  std::string out;
  for (const auto& [left, usage] : lines) {
    out += left;
    out.append(width - left.size() + 3, ' ');
    out += usage;
    out += '\n';
  }
  return out;
}

Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& args) const {
  std::vector<std::string> positional;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i++];
    // Flags and positional words may be interleaved; a lone "-" counts as positional.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i),
                        args.end());
      break;
    }
    if (s[1] == '-') {
      const std::string_view body = std::string_view(s).substr(2);
      // body is non-empty here since "--" itself was handled above; "---x" and "--=x" are refused.
      if (body[0] == '-' || body[0] == '=')
        return Fail("bad flag syntax: " + s, ErrorKind::kInvalidArgument);
      const size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      const Flag* f = Lookup(name);
      if (f == nullptr)
        return Fail("unknown flag: --" + std::string(name), ErrorKind::kInvalidArgument);
      std::string value;
      if (eq != std::string_view::npos) {
        value = body.substr(eq + 1);
      } else if (!f->TakesValue()) {
        value = "true";
      } else if (i < args.size()) {
        value = args[i++];
      } else {
        return Fail("flag needs an argument: " + s, ErrorKind::kInvalidArgument);
      }
      if (Status st = f->Set(value); !st) return Fail(st.error());
      continue;
    }
    // A cluster of shorthands such as -hc value or -cvalue.
    std::string_view shorts = std::string_view(s).substr(1);
    // Examples: "-vc prod" sets v true, then c takes the next word "prod"; "-cprod" and "-c=prod"
    // both give c the value "prod" and end the cluster.
    while (!shorts.empty()) {
      const char c = shorts[0];
      const Flag* f = LookupShorthand(c);
      if (f == nullptr) {
        return Fail("unknown shorthand flag: " + QuoteChar(c) + " in -" + std::string(shorts),
                    ErrorKind::kInvalidArgument);
      }
      std::string value;
      std::string_view rest = shorts.substr(1);
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
        rest = {};
      } else if (!f->TakesValue()) {
        value = "true";
      } else if (shorts.size() > 1) {
        value = shorts.substr(1);
        rest = {};
      } else if (i < args.size()) {
        value = args[i++];
      } else {
        return Fail("flag needs an argument: " + QuoteChar(c) + " in -" + std::string(shorts),
                    ErrorKind::kInvalidArgument);
      }
      if (Status st = f->Set(value); !st) return Fail(st.error());
      shorts = rest;
    }
  }
  return positional;
}

ArgsFunc ExactArgs(size_t n) {
  // n is captured by value, so each call builds an independent check.
  return [n](const Command&, const std::vector<std::string>& args) -> Status {
    if (args.size() == n) return {};
    return Fail("accepts " + std::to_string(n) + " arg(s), received " + std::to_string(args.size()),
                ErrorKind::kInvalidArgument);
  };
}

ArgsFunc NoArgs() {
  return [](const Command& cmd, const std::vector<std::string>& args) -> Status {
    if (args.empty()) return {};
    // Only the first extra word is named.
    return Fail("unknown command " + Quote(args[0]) + " for " + Quote(cmd.CommandPath()),
                ErrorKind::kInvalidArgument);
  };
}

std::string BackquoteList(const std::vector<std::string>& words) {
  // Example: {"foo", "a b"} gives "[`foo` `a b`]"; a word with a backquote or control byte goes
  // through Quote instead.
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += CanBackquote(words[i]) ? "`" + words[i] + "`" : Quote(words[i]);
  }
  out += ']';
  return out;
}

Command::Command(std::string use, std::string short_desc, std::string long_desc)
    : use_(std::move(use)), short_(std::move(short_desc)), long_(std::move(long_desc)) {}

Command* Command::AddCommand(std::unique_ptr<Command> child) {
  // The parent keeps ownership; the returned pointer is valid while the child stays in children_.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

// Hands ownership back and clears the parent link; returns nullptr when child is not a direct
// child.
std::unique_ptr<Command> Command::RemoveCommand(const Command* child) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (it->get() != child) continue;
    std::unique_ptr<Command> out = std::move(*it);
    children_.erase(it);
    out->parent_ = nullptr;
    return out;
  }
  return nullptr;
}

// The first word of use_: "help [command]" gives "help"; with no space, all of use_.
std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

std::string Command::CommandPath() const {
  // Names joined from the root down, e.g. "root group leaf".
  return parent_ != nullptr ? parent_->CommandPath() + " " + Name() : Name();
}

std::string Command::UseLine() const {
  // This command's full use_ follows the parent's path; " [flags]" is added only when some flag
  // applies and use_ does not already mention it.
  std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + use_ : use_;
  if (!disable_flags_in_use_line_ && !AllFlags().empty() &&
      line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

const Command& Command::Root() const { return parent_ != nullptr ? parent_->Root() : *this; }
Command& Command::Root() { return parent_ != nullptr ? parent_->Root() : *this; }

std::vector<const Command*> Command::SortedChildren() const {
  std::vector<const Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(),
                   [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

bool Command::IsAvailable() const {
  // A group with no runnable descendants is also unavailable, so it drops out of listings and
  // suggestions.
  if (hidden_ || IsHelpCommand()) return false;
  return Runnable() || HasAvailableSubCommands();
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->IsAvailable(); });
}

std::vector<const Command*> Command::ListedChildren() const {
  std::vector<const Command*> out;
  for (const Command* c : SortedChildren()) {
    // The help command is listed even though IsAvailable excludes it.
    if (c->IsAvailable() || c->IsHelpCommand()) out.push_back(c);
  }
  return out;
}

FlagSet Command::AllFlags() const {
  FlagSet all;
  // Own flags are added first, then persistent flags from this command upward; since Add keeps the
  // first name, nearer definitions shadow farther ones.
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c == this) {
      for (const Flag* f : flags_.Sorted()) all.Add(*f);
    }
    for (const Flag* f : c->persistent_flags_.Sorted()) all.Add(*f);
  }
  return all;
}

FlagSet Command::LocalFlags() const {
  FlagSet local;
  for (const Flag* f : flags_.Sorted()) local.Add(*f);
  for (const Flag* f : persistent_flags_.Sorted()) local.Add(*f);
  return local;
}

FlagSet Command::InheritedFlags() const {
  const FlagSet local = LocalFlags();
  FlagSet inherited;
  // Ancestors' persistent flags whose names a local flag does not already use.
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const Flag* f : c->persistent_flags_.Sorted()) {
      if (local.Lookup(f->name) == nullptr) inherited.Add(*f);
    }
  }
  return inherited;
}

void Command::InitDefaultHelpFlag() {
  // A --help defined anywhere in the chain suppresses this one, and a second call adds nothing.
  if (AllFlags().Lookup("help") != nullptr) return;
  flags_.Bool(&help_value_, "help", 'h', false, "help for " + Name());
}

int Command::NamePadding() const {
  // At least 11 wide, measured in bytes over every child, hidden ones included.
  size_t width = 11;
  for (const auto& c : children_) width = std::max(width, c->Name().size());
  return static_cast<int>(width);
}

std::string Command::UsageString() const {
  std::string s = "Usage:";
  // Section order: use line, subcommands, local flags, global flags, then the hint.
  if (Runnable()) s += "\n  " + UseLine();
  const bool subcommands = HasAvailableSubCommands();
  if (subcommands) {
    s += "\n  " + CommandPath() + " [command]";
    s += "\n\nAvailable Commands:";
    const size_t pad = static_cast<size_t>(NamePadding());
    for (const Command* c : ListedChildren())
      s += "\n  " + RightPad(c->Name(), pad) + " " + c->Short();
  }
  if (const FlagSet local = LocalFlags(); !local.empty()) {
    s += "\n\nFlags:\n" + std::string(TrimRight(local.FlagUsages(), kAsciiSpace));
  }
  if (const FlagSet inherited = InheritedFlags(); !inherited.empty()) {
    s += "\n\nGlobal Flags:\n" + std::string(TrimRight(inherited.FlagUsages(), kAsciiSpace));
  }
  if (subcommands) {
    s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  s += "\n";
  return s;
}

std::string Command::HelpString() const {
  std::string s;
  // The long text is preferred; usage is appended only when there is something to run or to
  // choose.
  const std::string& desc = long_.empty() ? short_ : long_;
  if (!desc.empty()) s = std::string(TrimRight(desc, kAsciiSpace)) + "\n\n";
  if (Runnable() || !children_.empty()) s += UsageString();
  return s;
}

std::string Command::Suggestions(std::string_view typed) const {
  std::string out;
  for (const auto& c : children_) {
    if (!c->IsAvailable()) continue;
    const std::string name = c->Name();
    // A child is suggested within two edits or when its name starts with the typed word,
    // case-insensitively. Example: "stauts" is two edits from "status".
    if (Levenshtein(typed, name) <= 2 || StartsWith(AsciiLower(name), AsciiLower(typed))) {
      out += "\t" + name + "\n";
    }
  }
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

void Command::InitDefaultHelpCmd() {
  // Leaf commands get no help subcommand. An existing one is taken out and added again, so
  // repeated calls keep a single help child.
  if (children_.empty()) return;
  std::unique_ptr<Command> help;
  if (help_command_ != nullptr) {
    help = RemoveCommand(help_command_);
  } else {
    help = std::make_unique<Command>("help [command]", "Help about any command",
                                     "Help provides help for any command in the application.\n"
                                     "Simply type " +
                                         Name() + " help [path to command] for full details.");
    help->SetRun([](Command& self, const std::vector<std::string>& args, const Streams& io) {
      Command& root = self.Root();
      // Resolved from the root with the same walk as a normal invocation, so "help group leaf"
      // shows leaf's help.
      Result<Found> found = root.Find(args);
      if (!found) {
        // Written where usage goes after a mistake: standard error.
        Emit(io.err, "Unknown help topic " + BackquoteList(args) + "\n");
        Emit(io.err, root.UsageString());
      } else {
        // Added first so that the help text lists --help for the command it describes.
        found->cmd->InitDefaultHelpFlag();
        Emit(io.out, found->cmd->HelpString());
      }
      return Status{};
    });
  }
  help_command_ = AddCommand(std::move(help));
}

Result<Command::Found> Command::Find(const std::vector<std::string>& args) {
  Command* c = this;
  std::vector<std::string> rest = args;
  for (;;) {
    // Recomputed at each level, because a subcommand's flags decide which words are flag values.
    const FlagSet flags = c->AllFlags();
    const std::vector<std::string> words = StripFlags(rest, flags);
    if (words.empty()) break;
    Command* next = c->FindChild(words[0]);
    if (next == nullptr) break;
    rest = WithoutWord(std::move(rest), words[0], flags);
    c = next;
  }
  // Without an argument rule, only the root refuses a word it does not know;
  // a group shows its help instead.
  if (!c->args_ && !c->children_.empty() && c->parent_ == nullptr) {
    const std::vector<std::string> words = StripFlags(rest, c->AllFlags());
    if (!words.empty()) {
      return Fail("unknown command " + Quote(words[0]) + " for " + Quote(c->CommandPath()) +
                      c->Suggestions(words[0]),
                  ErrorKind::kInvalidArgument);
    }
  }
  return Found{c, std::move(rest)};
}

Status Command::Run(const std::vector<std::string>& args, const Streams& io, bool& help) {
  Result<std::vector<std::string>> positional = args;
  // With flag parsing disabled, a runnable command gets the raw words, "--help" included; a
  // command with nothing to run always parses, then asks for help.
  if (!disable_flag_parsing_ || !Runnable()) {
    InitDefaultHelpFlag();
    positional = AllFlags().Parse(args);
    if (!positional) return Fail(positional.error());
    if (help_value_ || !Runnable()) {
      help = true;
      return {};
    }
  }
  if (args_) {
    if (Status st = args_(*this, *positional); !st) return st;
  }
  // Runs only after the argument rule, if any, accepts the positional words.
  return run_(*this, *positional, io);
}

int Command::Execute(const std::vector<std::string>& args, const Streams& io) {
  // Both are added before Find so their words resolve like any other subcommand.
  InitDefaultHelpCmd();
  AddDefaultCompletionCommand(*this);
  Result<Found> found = Find(args);
  if (!found) {
    Emit(io.err, "Error: " + found.error().message() + "\n");
    Emit(io.err, "Run '" + CommandPath() + " --help' for usage.\n");
    return 1;
  }
  Command& cmd = *found->cmd;
  bool help = false;
  Status st = cmd.Run(found->args, io, help);
  if (help) {
    Emit(io.out, cmd.HelpString());
    return 0;
  }
  if (!st) {
    Emit(io.err, "Error: " + st.error().message() + "\n");
    // Other arguments cannot mend a process that lacks what it needs to run,
    // so the usage text would only bury the message.
    if (st.error().kind() != ErrorKind::kEnvironment) Emit(io.err, cmd.UsageString() + "\n");
    return 1;
  }
  // 0 after help, 1 for any failure, otherwise the status the command body left in exit_status_.
  return cmd.exit_status_;
}

}  // namespace brenlow::cli
