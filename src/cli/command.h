// A small command-tree parser: nested commands, local and persistent flags,
// generated help and usage text, a `help` command and argument-count rules.
// Its texts and its way of resolving words are those users know from the
// cobra/pflag family of command-line tools, kept byte for byte.
// A tree is built and executed on one thread; it is not synchronised.
#pragma once

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace brenlow::cli {

// Destination of command output. Writes go straight to their target so that
// a failure is seen by the command that wrote.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `text`; an error when the target refuses it.
  [[nodiscard]] virtual Status Write(std::string_view text) = 0;
  // Returns whether the target is a terminal, where a line may be rewritten.
  virtual bool IsTerminal() const { return false; }
};

// Writes to a file descriptor with write(2), unbuffered. `name` is the path
// used in error messages, e.g. "write /dev/stdout: no space left on device".
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  [[nodiscard]] Status Write(std::string_view text) override;
  bool IsTerminal() const override { return ::isatty(fd_) == 1; }

 private:
  int fd_;
  std::string name_;
};

// Collects everything written; for tests.
class StringWriter final : public Writer {
 public:
  [[nodiscard]] Status Write(std::string_view text) override {
    text_.append(text);
    return {};
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct Streams {
  Writer& out;
  Writer& err;
};

// kStrings is a flag given any number of times, each value kept in order.
enum class FlagType { kBool, kString, kStrings };

// One flag, bound to the variable it sets. Copies share that variable, which
// is how a persistent flag reaches the commands below its owner.
struct Flag {
  std::string name;
  char shorthand = '\0';  // '\0' when the flag has no short form
  std::string usage;
  FlagType type = FlagType::kString;
  bool* bool_value = nullptr;
  std::string* string_value = nullptr;
  std::vector<std::string>* strings_value = nullptr;
  std::string default_text;  // the default as typed: "false", "" ...
  // Shell completion offers file names for the flag's value.
  bool completes_files = false;

  bool TakesValue() const { return type != FlagType::kBool; }
  // Stores `value`; for a bool flag an error when it is not a boolean word,
  // worded as the parser reports it.
  [[nodiscard]] Status Set(std::string_view value) const;
};

class FlagSet {
 public:
  // Declare flags. The variable is set to the default at once.
  Flag& Bool(bool* target, std::string name, char shorthand, bool def, std::string usage);
  Flag& String(std::string* target, std::string name, char shorthand, std::string def,
               std::string usage);
  // A flag that may be repeated; the variable starts empty and each value
  // is appended.
  Flag& Strings(std::vector<std::string>* target, std::string name, char shorthand,
                std::string usage);

  // Adds a copy of `flag` unless one of that name is present; returns
  // whether it was added.
  bool Add(const Flag& flag);

  // nullptr when absent.
  const Flag* Lookup(std::string_view name) const;
  const Flag* LookupShorthand(char c) const;

  bool empty() const { return flags_.empty(); }
  // The flags sorted by name.
  std::vector<const Flag*> Sorted() const;

  // One line per flag, sorted by name, the usage texts starting in one
  // column: "  -h, --help   help for x\n" and the like.
  std::string FlagUsages() const;

  // Parses `args` (flags and positional words interspersed; "--" ends the
  // flags) and returns the positional words. Stops at the first error, with
  // the parser's message: "unknown flag: --x", "unknown shorthand flag: 'x'
  // in -x", "flag needs an argument: --config", "bad flag syntax: ---x",
  // "invalid argument ...".
  [[nodiscard]] Result<std::vector<std::string>> Parse(const std::vector<std::string>& args) const;

 private:
  std::vector<std::unique_ptr<Flag>> flags_;
};

class Command;

// The body of a runnable command, given its positional arguments.
using RunFunc =
    std::function<Status(Command& cmd, const std::vector<std::string>& args, const Streams& io)>;
// A rule on the positional arguments; an error worded for the user.
using ArgsFunc = std::function<Status(const Command& cmd, const std::vector<std::string>& args)>;

// Exactly n arguments: "accepts <n> arg(s), received <m>".
ArgsFunc ExactArgs(size_t n);
// No arguments: "unknown command <quoted arg> for <quoted command path>".
ArgsFunc NoArgs();

class Command {
 public:
  // `use` is the usage word: the name, then what usage lines show after it.
  Command(std::string use, std::string short_desc, std::string long_desc = "");
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Takes ownership of `child` and returns it.
  Command* AddCommand(std::unique_ptr<Command> child);
  // Detaches and returns `child`; nullptr when it is not a child of this.
  std::unique_ptr<Command> RemoveCommand(const Command* child);

  void SetRun(RunFunc run) { run_ = std::move(run); }
  // Without a rule a leaf takes any arguments, and a root with subcommands
  // refuses an unknown first word.
  void SetArgs(ArgsFunc args) { args_ = std::move(args); }
  void SetHidden(bool hidden) { hidden_ = hidden; }
  // The command gets its words as typed, flags and "--" included, and has
  // no help flag: for commands that read another command line.
  void SetDisableFlagParsing(bool disable) { disable_flag_parsing_ = disable; }
  void SetDisableFlagsInUseLine(bool disable) { disable_flags_in_use_line_ = disable; }
  // For a body that reports its own outcome, printed already: the exit
  // status Execute returns once the body has succeeded (otherwise 0).
  void SetExitStatus(int status) { exit_status_ = status; }

  // Flags of this command alone, and flags it passes down to its subtree.
  FlagSet& Flags() { return flags_; }
  FlagSet& PersistentFlags() { return persistent_flags_; }

  const std::string& Use() const { return use_; }
  const std::string& Short() const { return short_; }
  const std::string& Long() const { return long_; }
  // The first word of Use.
  std::string Name() const;
  // Names from the root down, separated by spaces: "brenlow nodes approve".
  std::string CommandPath() const;
  // Parent's command path, this command's Use and " [flags]".
  std::string UseLine() const;

  Command* Parent() const { return parent_; }
  const Command& Root() const;
  Command& Root();
  // Children in the order they were added.
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  // Children sorted by name.
  std::vector<const Command*> SortedChildren() const;
  // Child named exactly `name`, or nullptr.
  Command* FindChild(std::string_view name) const;
  // The `help` command, once the tree has one.
  bool IsHelpCommand() const { return parent_ != nullptr && parent_->help_command_ == this; }

  bool Runnable() const { return static_cast<bool>(run_); }
  bool Hidden() const { return hidden_; }
  // Listed among "Available Commands" and offered as a suggestion: not
  // hidden, not the help command, and runnable or with such children.
  bool IsAvailable() const;
  bool HasAvailableSubCommands() const;
  // Children shown in "Available Commands" and offered by shell completion:
  // the available ones and the help command, sorted by name.
  std::vector<const Command*> ListedChildren() const;

  // All flags the command accepts: its own, then persistent ones from
  // itself and its ancestors (nearest first).
  FlagSet AllFlags() const;
  // Flags declared on this command, persistent or not.
  FlagSet LocalFlags() const;
  // Persistent flags of ancestors not shadowed by a local one.
  FlagSet InheritedFlags() const;

  // Adds "-h, --help" to this command unless it has a help flag. It is
  // added when a command runs or its help is shown, not before, so the words
  // before a command are resolved without it.
  void InitDefaultHelpFlag();

  // The usage text: "Usage:" and the sections after it, ending in "\n".
  std::string UsageString() const;
  // Long (or Short) description, a blank line and the usage text.
  std::string HelpString() const;

  // Runs the tree on `args` (without the program name); must be called on
  // the root. Adds the help and completion commands first. Help goes to
  // io.out; errors, with usage text, to io.err. Returns the exit status:
  // 0 or the one the command set (SetExitStatus), or 1 when no command was
  // selected or the command failed.
  int Execute(const std::vector<std::string>& args, const Streams& io);

 private:
  struct Found {
    Command* cmd;
    std::vector<std::string> args;
  };

  void InitDefaultHelpCmd();
  Result<Found> Find(const std::vector<std::string>& args);
  // Runs this command with its flags and arguments; `help` is set when the
  // command's help should be shown instead.
  Status Run(const std::vector<std::string>& args, const Streams& io, bool& help);
  std::string Suggestions(std::string_view typed) const;
  int NamePadding() const;

  std::string use_;
  std::string short_;
  std::string long_;
  RunFunc run_;
  ArgsFunc args_;
  bool hidden_ = false;
  bool disable_flags_in_use_line_ = false;
  bool disable_flag_parsing_ = false;
  bool help_value_ = false;
  int exit_status_ = 0;
  FlagSet flags_;
  FlagSet persistent_flags_;
  Command* parent_ = nullptr;
  Command* help_command_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
};

// A word list as the parser quotes it in messages: [`a` `b`], each word in
// back quotes when it can be, else double-quoted with escapes.
std::string BackquoteList(const std::vector<std::string>& words);

}  // namespace brenlow::cli
