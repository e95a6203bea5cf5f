/*
 * Works out shell completions by reading the typed words the way Command::Find reads a command
 * line, and produces the bash, zsh, fish and PowerShell scripts that ask the program for them. A
 * script runs the hidden completion command with the words up to the cursor. CompletionCandidates
 * treats the last word as the one being completed. Complete walks the earlier words to a command
 * and, under `help`, to a topic, then fills candidates through FlagCompletion, ChildCompletion or
 * ValueCompletion. The output is one "word\tdescription" line per candidate, followed by a
 * ":directive" line that tells the script whether to complete file names itself.
 */
#include "cli/completion.h"

#include <memory>
#include <optional>
#include <utility>

namespace brenlow::cli {
namespace {

// An empty prefix matches every string. A string shorter than the prefix fails, because substr
// then yields the whole shorter string.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The flags `cmd` accepts. The help flag is declared on a command only when
// it runs, yet every command accepts it, as a switch.
FlagSet AcceptedFlags(const Command& cmd) {
  // The help Flag needs a variable to point at. Nothing here parses into it, so one static
  // variable serves every call.
  static bool help_value = false;
  FlagSet flags = cmd.AllFlags();
  Flag help;
  help.name = "help";
  help.shorthand = 'h';
  help.usage = "help for " + cmd.Name();
  help.type = FlagType::kBool;
  help.bool_value = &help_value;
  // Add keeps the existing flag when the command already declares "help", for example after
  // InitDefaultHelpFlag.
  flags.Add(help);
  return flags;
}

// A flag word whose value is the next word.
struct TakesNextWord {
  const Flag* flag;  // nullptr for a flag the command does not know
};

// Whether flag word `w` (it starts with "-") takes the next word as its
// value. The parser resolves the command before the command's own flags are
// known, and meanwhile takes a flag it does not know to have a value
// (`brenlow --listen :80 serve` selects serve); completion does the same.
std::optional<TakesNextWord> ValueInNextWord(std::string_view w, const FlagSet& flags) {
  // "--config=x" and "-c=x" carry their value inside the word, so the next word is a separate
  // word.
  if (w.find('=') != std::string_view::npos) return std::nullopt;
  if (StartsWith(w, "--")) {
    const Flag* f = flags.Lookup(w.substr(2));
    // A known bool long flag such as "--verbose" consumes nothing. An unknown long flag is
    // reported with a null flag, and its value gets no file completion.
    if (f == nullptr || f->TakesValue()) return TakesNextWord{f};
    return std::nullopt;
  }
  // A cluster of shorthands: the first one that takes a value takes the
  // rest of the word, or the next word when nothing is left.
  for (size_t i = 1; i < w.size(); ++i) {
    const Flag* f = flags.LookupShorthand(w[i]);
    if (f == nullptr) {
      // A lone unknown shorthand "-x" is treated like an unknown long flag and takes the next
      // word. An unknown letter inside a longer cluster consumes nothing.
      if (w.size() == 2) return TakesNextWord{nullptr};
      return std::nullopt;
    }
    if (f->TakesValue()) {
      if (i + 1 == w.size()) return TakesNextWord{f};
      return std::nullopt;
    }
  }
  return std::nullopt;
}

struct Candidate {
  std::string word;
  std::string description;
};

struct Completion {
  std::vector<Candidate> candidates;
  // Bits that the scripts test. kCompleteFiles asks the script to complete file names itself
  // instead of reading candidates.
  unsigned directive = 0;
  std::string prefix;  // with kCompleteFiles: the word's part before the file name
};

// What may be the value of `flag` (nullptr: a flag the command does not
// know), which starts after `prefix` in the word being completed: file
// names for a flag that takes them, else nothing.
Completion ValueCompletion(const Flag* flag, std::string prefix) {
  // For a flag without file completion, or an unknown flag, the result is empty with directive 0,
  // so the shell offers nothing.
  Completion c;
  if (flag != nullptr && flag->completes_files) {
    c.directive = kCompleteFiles;
    c.prefix = std::move(prefix);
  }
  return c;
}

// A description on one line, as the scripts read one candidate a line.
std::string OneLine(std::string_view text) {
  // Only the first line is kept (find gives npos when there is no newline), and tabs become
  // spaces. A tab in the output separates the word from its description.
  std::string out(text.substr(0, text.find('\n')));
  for (char& ch : out) {
    if (ch == '\t') ch = ' ';
  }
  return out;
}

Completion FlagCompletion(const Command& cmd, std::string_view current) {
  Completion c;
  const FlagSet flags = AcceptedFlags(cmd);
  // For "--config=pa" the flag is looked up as "config", and "--config=" becomes the prefix. The
  // script keeps the prefix as typed and completes "pa" as a file name after it.
  if (const size_t eq = current.find('='); eq != std::string_view::npos) {
    const std::string_view name = current.substr(0, eq);
    const Flag* f = nullptr;
    if (StartsWith(name, "--")) {
      f = flags.Lookup(name.substr(2));
    } else if (name.size() == 2) {
      f = flags.LookupShorthand(name[1]);
    }
    // An unknown flag, or a bool flag given "=", offers nothing after the "=".
    if (f == nullptr || !f->TakesValue()) return c;
    return ValueCompletion(f, std::string(current.substr(0, eq + 1)));
  }
  // Both the long and the short form are matched against the typed word. "-" therefore lists every
  // "--name" and "-x", while "--" lists only long forms.
  for (const Flag* f : flags.Sorted()) {
    std::vector<std::string> words = {"--" + f->name};
    if (f->shorthand != '\0') words.push_back(std::string{'-', f->shorthand});
    for (std::string& word : words) {
      if (StartsWith(word, current)) c.candidates.push_back({std::move(word), OneLine(f->usage)});
    }
  }
  return c;
}

Completion ChildCompletion(const Command& cmd, std::string_view current) {
  Completion c;
  // ListedChildren leaves out hidden commands, so the completion command itself is never offered.
  for (const Command* child : cmd.ListedChildren()) {
    std::string name = child->Name();
    if (StartsWith(name, current)) {
      c.candidates.push_back({std::move(name), OneLine(child->Short())});
    }
  }
  return c;
}

// Resolves `before` as Command::Find resolves a command line, then (under
// `help`) as the help command resolves its topic, and completes `current`.
Completion Complete(const Command& root, const std::vector<std::string>& before,
                    std::string_view current) {
  // For before = ["help", "nodes"], `cmd` becomes the help command, `topic` becomes the root and
  // then the "nodes" child. Completing "a" then lists the children of "nodes".
  const Command* cmd = &root;
  const Command* topic = nullptr;  // set under `help`
  // Only the first word that is not a flag may name a subcommand (or a
  // topic) at each level; once one does not, none follows.
  bool more = true;
  for (size_t i = 0; i < before.size(); ++i) {
    const std::string& w = before[i];
    // An empty Completion has no candidates and directive 0.
    if (w == "--") return {};  // the rest are arguments, whatever they look like
    if (w.empty()) continue;   // names no command; the parser skips it too
    if (w[0] == '-') {
      // Named: the flag found below points into it.
      const FlagSet flags = AcceptedFlags(*cmd);
      if (const auto next = ValueInNextWord(w, flags)) {
        // When the flag word is the last one before the cursor, the word being completed is that
        // flag's value.
        if (i + 1 == before.size()) return ValueCompletion(next->flag, "");
        // The flag's value is skipped so that it cannot be taken for a subcommand name.
        ++i;
      }
      continue;
    }
    // After the first positional word that names no command, later positional words are skipped,
    // but flag words are still read so that their values are stepped over.
    if (!more) continue;
    // Under `help`, words are looked up among the topic's children. Meanwhile `cmd` stays the help
    // command, and its flags are the ones accepted.
    const Command* parent = topic != nullptr ? topic : cmd;
    const Command* child = parent->FindChild(w);
    if (child == nullptr) {
      more = false;
    } else if (topic != nullptr) {
      topic = child;
    } else {
      cmd = child;
      // Setting the topic to the root makes the next word after `help` a lookup among the root's
      // own children.
      if (child->IsHelpCommand()) topic = &root;
    }
  }
  // Flags are completed even after a positional word, using the flags of `cmd`, which under `help`
  // is the help command.
  if (StartsWith(current, "-")) return FlagCompletion(*cmd, current);
  if (!more) return {};
  return ChildCompletion(topic != nullptr ? *topic : *cmd, current);
}

// A word in single quotes for PowerShell, where ' is doubled.
std::string PwshQuote(std::string_view s) {
  // For example, it's becomes 'it''s'.
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The program name as it may appear in a shell function name.
std::string FunctionName(std::string_view name) {
  // Every character other than an ASCII letter or digit becomes '_', so "brenlow-dev" becomes
  // "brenlow_dev".
  std::string out;
  for (char c : name) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += word ? c : '_';
  }
  return out;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not replaced again.
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// @NAME@ becomes the root's name as is, @FN@ the form usable in a function name, @PQROOT@ the
// PowerShell-quoted name, and @DESCRIPTIONS@ the caller's switch text.
std::string Fill(std::string_view script, const Command& root, std::string_view descriptions) {
  std::string text(script);
  text = ReplaceAll(std::move(text), "@DESCRIPTIONS@", descriptions);
  text = ReplaceAll(std::move(text), "@PQROOT@", PwshQuote(root.Name()));
  text = ReplaceAll(std::move(text), "@FN@", FunctionName(root.Name()));
  return ReplaceAll(std::move(text), "@NAME@", root.Name());
}

// The scripts turn the shell's words into the arguments of __complete and
// its lines into the shell's candidates; what the words mean is left to
// the program, so that completion cannot disagree with the parser.

constexpr std::string_view kBashScript =
    R"sh(# bash completion for @NAME@                              -*- shell-script -*-
#
# Generated by "@NAME@ completion bash". The candidates come from the program
# itself: "@NAME@ __complete <words>" reads the words as it reads its
# arguments.

_@FN@()
{
    local prog=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]}
    local i word out last directive prefix strip
    local -a args=() lines=()
    COMPREPLY=()
    (( COMP_CWORD > 0 )) || return 0
    [[ $prog == "~/"* ]] && prog=$HOME/${prog#"~/"}

    # "=" is a word of its own when it is in COMP_WORDBREAKS, yet the
    # program reads "--flag=value" as one word.
    for (( i = 1; i <= COMP_CWORD; i++ )); do
        word=${COMP_WORDS[i]}
        if [[ $word == = ]] && (( ${#args[@]} )); then
            args[-1]+="="
            if (( i < COMP_CWORD )); then
                (( i++ ))
                args[-1]+=${COMP_WORDS[i]}
            fi
        else
            args+=("$word")
        fi
    done

    out=$("$prog" __complete "${args[@]}" 2>/dev/null) || return 0
    mapfile -t lines <<<"$out"
    last=${lines[-1]}
    unset 'lines[-1]'
    directive=${last%%$'\t'*}
    directive=${directive#:}
    [[ $last == :* && $directive =~ ^[0-9]+$ ]] || return 0
    prefix=
    [[ $last == *$'\t'* ]] && prefix=${last#*$'\t'}

    if (( directive & 1 )); then
        compopt -o filenames 2>/dev/null
        lines=()
        while IFS= read -r word; do
            lines+=("$prefix$word")
        done < <(compgen -f -- "${args[-1]:${#prefix}}")
    fi
    # bash replaces its own last word, which may be only the end of the
    # program's: "conf" of "--config=conf".
    strip=$(( ${#args[-1]} - ${#cur} ))
    for word in "${lines[@]}"; do
        word=${word%%$'\t'*}
        [[ -n $word ]] && COMPREPLY+=("${word:strip}")
    done
    return 0
}

complete -F _@FN@ @NAME@
)sh";

// Passes the quoted words before the cursor plus the typed prefix. On the file directive it skips
// the "--name=" prefix and calls _files. Otherwise it escapes colons and lists candidates through
// _describe, as flags when the prefix starts with "-".
constexpr std::string_view kZshScript = R"sh(#compdef @NAME@
# zsh completion for @NAME@
#
# Generated by "@NAME@ completion zsh". The candidates come from the program
# itself: "@NAME@ __complete <words>" reads the words as it reads its
# arguments.

_@FN@() {
    local prog=${(Q)words[1]} out last directive prefix line item
    local -i descriptions=@DESCRIPTIONS@
    local -a lines items
    [[ $prog == '~/'* ]] && prog=$HOME/${prog#'~/'}

    out=$("$prog" __complete "${(@Q)words[2,CURRENT-1]}" "${(Q)PREFIX}" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    last=${lines[-1]}
    lines[-1]=()
    [[ $last == :<-> || $last == :<->$'\t'* ]] || return 1
    directive=${${last%%$'\t'*}#:}
    [[ $last == *$'\t'* ]] && prefix=${last#*$'\t'}

    if (( directive & 1 )); then
        # The file name follows the flag's "--name=", which stays as typed.
        compset -P "${(b)prefix}"
        _files
        return
    fi
    for line in $lines; do
        item=${${line%%$'\t'*}//:/\\:}
        (( descriptions )) && [[ $line == *$'\t'?* ]] && item+=":${line#*$'\t'}"
        items+=("$item")
    done
    (( ${#items} )) || return 1
    if [[ $PREFIX == -* ]]; then
        _describe -t flags 'flag' items
    else
        _describe -t commands 'command' items
    fi
}

# Autoloaded from $fpath this file is the body of _@FN@ itself; sourced, it
# registers the function.
if [[ ${funcstack[1]} == _@FN@ ]]; then
    _@FN@ "$@"
else
    compdef _@FN@ @NAME@
fi
)sh";

// fish passes each word to the program as given. The file directive completes paths after the
// prefix, and turning descriptions off drops everything from the tab onward.
constexpr std::string_view kFishScript = R"sh(# fish completion for @NAME@
#
# Generated by "@NAME@ completion fish". The candidates come from the program
# itself: "@NAME@ __complete <words>" reads the words as it reads its
# arguments.

function __@FN@_complete --description 'Candidates for the word at the cursor, from @NAME@'
    set -l descriptions @DESCRIPTIONS@
    set -l words (commandline -opc)
    set -l current (commandline -ct)
    set -l prog (string replace -r '^~/' "$HOME/" -- $words[1])
    set -e words[1]
    set -l lines ($prog __complete $words "$current" 2>/dev/null)
    or return
    set -l last $lines[-1]
    set -e lines[-1]
    string match -qr '^:[0-9]+(\t|$)' -- $last
    or return
    set -l parts (string split -m 1 \t -- (string sub -s 2 -- $last))
    if test (math "$parts[1] % 2") -eq 1
        # The file name follows the flag's "--name=", which stays as typed.
        set -l prefix "$parts[2]"
        set -l value (string sub -s (math (string length -- "$prefix") + 1) -- "$current")
        for path in (__fish_complete_path "$value")
            printf '%s%s\n' "$prefix" $path
        end
        return
    end
    if test $descriptions -eq 1
        printf '%s\n' $lines
    else
        string replace -r '\t.*' '' -- $lines
    end
end

complete -c @NAME@ -f -a '(__@FN@_complete)'
)sh";

// An empty current word is sent as '""' where older argument passing would drop it. A file name
// with no prefix is left to PowerShell's own completion.
constexpr std::string_view kPowerShellScript = R"sh(# powershell completion for @NAME@
#
# Generated by "@NAME@ completion powershell". The candidates come from the
# program itself: "@NAME@ __complete <words>" reads the words as it reads its
# arguments.

Register-ArgumentCompleter -Native -CommandName @PQROOT@ -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    $descriptions = @DESCRIPTIONS@
    # The program, the words before the one being completed, and that one
    # as typed up to the cursor.
    $elements = @($CommandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $CursorPosition } |
        ForEach-Object { $_.Extent.Text })
    $program = $elements[0]
    $words = @($elements | Select-Object -Skip 1)
    if ($WordToComplete -ne '' -and $words.Count -gt 0) {
        $words = @($words | Select-Object -First ($words.Count - 1))
    }
    # Before PowerShell 7.3 an empty argument never reaches a native program.
    $current = $WordToComplete
    if ($current -eq '' -and $PSNativeCommandArgumentPassing -notin 'Standard', 'Windows') {
        $current = '""'
    }

    $output = @(& $program __complete @words $current 2>$null)
    if ($output.Count -eq 0) { return }
    if ([string]$output[-1] -notmatch '^:(\d+)(?:\t(.*))?$') { return }
    $directive = [int]$Matches[1]
    $prefix = [string]$Matches[2]

    if ($directive -band 1) {
        # A file name: PowerShell completes it by itself when it is the whole
        # word; after a flag's "--name=" it is completed here.
        if ($prefix -eq '') { return }
        $value = $WordToComplete.Substring([Math]::Min($prefix.Length, $WordToComplete.Length))
        [System.Management.Automation.CompletionCompleters]::CompleteFilename($value) | ForEach-Object {
            [System.Management.Automation.CompletionResult]::new(
                $prefix + $_.CompletionText, $_.ListItemText, 'ParameterValue', $_.ToolTip)
        }
        return
    }
    for ($i = 0; $i -lt $output.Count - 1; $i++) {
        $name, $tip = [string]$output[$i] -split "`t", 2
        if (-not $descriptions -or [string]::IsNullOrEmpty($tip)) { $tip = $name }
        [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $tip)
    }
}
)sh";

}  // namespace

// Given ["nodes", "ap"], "ap" is completed against what "nodes" resolves to, giving lines such as
// "approve\t<short>" and then ":0". Given no words at all, the root's listed children are returned
// for an empty word.
std::string CompletionCandidates(const Command& root, const std::vector<std::string>& words) {
  std::vector<std::string> before = words;
  std::string current;
  if (!before.empty()) {
    current = std::move(before.back());
    before.pop_back();
  }
  const Completion c = Complete(root, before, current);
  std::string out;
  for (const Candidate& cand : c.candidates) {
    out += cand.word;
    if (!cand.description.empty()) out += "\t" + cand.description;
    out += "\n";
  }
  out += ":" + std::to_string(c.directive);
  // A prefix is present only for a file value after "=", for example a final line
  // ":<directive>\t--config=".
  if (!c.prefix.empty()) out += "\t" + c.prefix;
  return out + "\n";
}

// The bash script has no @DESCRIPTIONS@ placeholder, so the empty text is never inserted.
std::string BashCompletion(const Command& root) { return Fill(kBashScript, root, ""); }

std::string ZshCompletion(const Command& root, bool descriptions) {
  return Fill(kZshScript, root, descriptions ? "1" : "0");
}

std::string FishCompletion(const Command& root, bool descriptions) {
  return Fill(kFishScript, root, descriptions ? "1" : "0");
}

std::string PowerShellCompletion(const Command& root, bool descriptions) {
  // PowerShell reads the switch as a boolean literal rather than as 1 or 0.
  return Fill(kPowerShellScript, root, descriptions ? "$true" : "$false");
}

void AddDefaultCompletionCommand(Command& root) {
  // A root without subcommands gets neither the completion command nor `completion`.
  if (root.Children().empty()) return;
  // A child that already has this name is kept as is. The added command is hidden and takes its
  // words unparsed, including flags and "--".
  if (root.FindChild(kCompleteCommand) == nullptr) {
    Command* complete = root.AddCommand(
        std::make_unique<Command>(std::string(kCompleteCommand) + " [words...]",
                                  "Print the completions of a command line for the shell scripts"));
    complete->SetHidden(true);
    // The words are a command line to read, not this command's flags.
    complete->SetDisableFlagParsing(true);
    complete->SetRun([](Command& self, const std::vector<std::string>& words, const Streams& io) {
      // It completes from the root, so the whole tree is read, whatever the completion command's
      // own place in it.
      return io.out.Write(CompletionCandidates(self.Root(), words));
    });
  }
  // A `completion` command the tree already has is left alone, along with its subcommands.
  if (root.FindChild("completion") != nullptr) return;
  const std::string name = root.Name();
  Command* completion = root.AddCommand(std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      "Generate the autocompletion script for " + name +
          " for the specified shell.\n"
          "See each sub-command's help for details on how to use the generated script.\n"));
  completion->SetArgs(NoArgs());

  // One switch shared by the four subcommands, as only one of them runs.
  auto no_descriptions = std::make_shared<bool>(false);
  // Each Run captures the shared_ptr, so the switch outlives this function. Bool resets it to
  // false at declaration.
  auto add = [&](std::string shell, std::string long_desc, auto generate) {
    Command* cmd = completion->AddCommand(std::make_unique<Command>(
        shell, "Generate the autocompletion script for " + shell, std::move(long_desc)));
    cmd->SetArgs(NoArgs());
    cmd->Flags().Bool(no_descriptions.get(), "no-descriptions", '\0', false,
                      "disable completion descriptions");
    cmd->SetRun([no_descriptions, generate](Command& self, const std::vector<std::string>&,
                                            const Streams& io) {
      // `--no-descriptions` is inverted here into the generators' `descriptions` argument.
      return io.out.Write(generate(self.Root(), !*no_descriptions));
    });
    return cmd;
  };

  // The bash generator ignores the descriptions argument. The flag is still declared and accepted.
  Command* bash = add("bash",
                      "Generate the autocompletion script for the bash shell.\n\n"
                      "The script needs nothing but bash itself.\n\n"
                      "To load completions in your current shell session:\n\n"
                      "\tsource <(" +
                          name +
                          " completion bash)\n\n"
                          "To load completions for every new session, add that line to "
                          "~/.bashrc.\n",
                      [](const Command& root, bool) { return BashCompletion(root); });
  // The bash usage line then lacks the " [flags]" that the other three shells' usage lines show.
  bash->SetDisableFlagsInUseLine(true);
  add("zsh",
      "Generate the autocompletion script for the zsh shell.\n\n"
      "If shell completion is not already enabled in your environment you will need\n"
      "to enable it.  You can execute the following once:\n\n"
      "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
      "To load completions in your current shell session:\n\n"
      "\tsource <(" +
          name +
          " completion zsh)\n\n"
          "To load completions for every new session, execute once:\n\n"
          "\t" +
          name + " completion zsh > \"${fpath[1]}/_" + name +
          "\"\n\n"
          "You will need to start a new shell for this setup to take effect.\n",
      ZshCompletion);
  add("fish",
      "Generate the autocompletion script for the fish shell.\n\n"
      "To load completions in your current shell session:\n\n"
      "\t" +
          name +
          " completion fish | source\n\n"
          "To load completions for every new session, execute once:\n\n"
          "\t" +
          name + " completion fish > ~/.config/fish/completions/" + name + ".fish\n",
      FishCompletion);
  add("powershell",
      "Generate the autocompletion script for powershell.\n\n"
      "To load completions in your current shell session:\n\n"
      "\t" +
          name +
          " completion powershell | Out-String | Invoke-Expression\n\n"
          "To load completions for every new session, add the output of the above command\n"
          "to your powershell profile.\n",
      PowerShellCompletion);
}

}  // namespace brenlow::cli
