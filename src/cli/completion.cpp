#include "cli/completion.h"

#include <memory>
#include <utility>
#include <vector>

namespace brenlow::cli {
namespace {

// What a script needs to know about one command, keyed by its command path.
struct FlagInfo {
  std::string word;  // "--config" or "-h"
  std::string usage;
  bool takes_value;
  bool files;
};

struct CommandInfo {
  std::string path;
  std::vector<std::pair<std::string, std::string>> children;  // name, Short
  std::vector<FlagInfo> flags;
};

void Collect(const Command& cmd, std::vector<CommandInfo>& out) {
  CommandInfo info;
  info.path = cmd.CommandPath();
  for (const Command* c : cmd.ListedChildren()) info.children.emplace_back(c->Name(), c->Short());
  FlagSet flags = cmd.AllFlags();
  // The help flag is added to a command only when it runs, yet every
  // command accepts it.
  bool help_flag = false;
  Flag help;
  help.name = "help";
  help.shorthand = 'h';
  help.usage = "help for " + cmd.Name();
  help.type = FlagType::kBool;
  help.bool_value = &help_flag;
  flags.Add(help);
  for (const Flag* f : flags.Sorted()) {
    info.flags.push_back({"--" + f->name, f->usage, f->TakesValue(), f->completes_files});
    if (f->shorthand != '\0') {
      info.flags.push_back(
          {std::string("-") + f->shorthand, f->usage, f->TakesValue(), f->completes_files});
    }
  }
  out.push_back(std::move(info));
  for (const Command* c : cmd.ListedChildren()) Collect(*c, out);
}

std::vector<CommandInfo> CollectTree(const Command& root) {
  std::vector<CommandInfo> out;
  Collect(root, out);
  return out;
}

// A word in single quotes for bash and zsh.
std::string ShQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A word in single quotes for fish, where \ and ' are escaped inside.
std::string FishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// A word in single quotes for PowerShell, where ' is doubled.
std::string PwshQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The program name as it may appear in a shell function name.
std::string FunctionName(std::string_view name) {
  std::string out;
  for (char c : name) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += word ? c : '_';
  }
  return out;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

std::string Fill(std::string text, const Command& root, const std::string& tables) {
  text = ReplaceAll(std::move(text), "@TABLES@", tables);
  text = ReplaceAll(std::move(text), "@QROOT@", ShQuote(root.Name()));
  text = ReplaceAll(std::move(text), "@QHELP@", ShQuote(root.Name() + " help"));
  text = ReplaceAll(std::move(text), "@FQROOT@", FishQuote(root.Name()));
  text = ReplaceAll(std::move(text), "@FQHELP@", FishQuote(root.Name() + " help"));
  text = ReplaceAll(std::move(text), "@PQROOT@", PwshQuote(root.Name()));
  text = ReplaceAll(std::move(text), "@PQHELP@", PwshQuote(root.Name() + " help"));
  text = ReplaceAll(std::move(text), "@FN@", FunctionName(root.Name()));
  return ReplaceAll(std::move(text), "@NAME@", root.Name());
}

// A shell function mapping a command path to a list of words, one `case`
// branch per command. `words` returns the list for a command, already
// quoted; commands with an empty list get no branch.
template <class WordsFn>
std::string CaseFunction(std::string_view fn, std::string_view print,
                         const std::vector<CommandInfo>& tree, WordsFn words) {
  std::string out = std::string(fn) + "()\n{\n    case $1 in\n";
  for (const CommandInfo& info : tree) {
    const std::vector<std::string> list = words(info);
    if (list.empty()) continue;
    out += "        " + ShQuote(info.path) + ") " + std::string(print);
    for (const std::string& w : list) out += " " + w;
    out += " ;;\n";
  }
  return out + "    esac\n}\n\n";
}

std::vector<std::string> ChildNames(const CommandInfo& info) {
  std::vector<std::string> out;
  for (const auto& [name, desc] : info.children) out.push_back(ShQuote(name));
  return out;
}

template <class Pred>
std::vector<std::string> FlagWords(const CommandInfo& info, Pred pred) {
  std::vector<std::string> out;
  for (const FlagInfo& f : info.flags) {
    if (pred(f)) out.push_back(ShQuote(f.word));
  }
  return out;
}

// Tables shared by the bash and zsh scripts: child names, flags, flags that
// take a value and flags whose value is a file, each as one list of words.
std::string WordTables(const std::string& fn, std::string_view print,
                       const std::vector<CommandInfo>& tree) {
  std::string out;
  out += CaseFunction("__" + fn + "_child_names", print, tree, ChildNames);
  out += CaseFunction("__" + fn + "_flag_names", print, tree, [](const CommandInfo& info) {
    return FlagWords(info, [](const FlagInfo&) { return true; });
  });
  out += CaseFunction("__" + fn + "_value_flags", print, tree, [](const CommandInfo& info) {
    return FlagWords(info, [](const FlagInfo& f) { return f.takes_value; });
  });
  out += CaseFunction("__" + fn + "_file_flags", print, tree, [](const CommandInfo& info) {
    return FlagWords(info, [](const FlagInfo& f) { return f.files; });
  });
  return out;
}

constexpr std::string_view kBashScript =
    R"sh(# bash completion for @NAME@                              -*- shell-script -*-
#
# Generated by "@NAME@ completion bash" from the command tree; it needs
# nothing beyond bash itself.

@TABLES@__@FN@_has()
{
    local w
    for w in $1; do
        [[ $w == "$2" ]] && return 0
    done
    return 1
}

_@FN@()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local cmdpath=@QROOT@ topic=@QROOT@ word flag prev
    local i=1 stopped=0 topic_stopped=0 dashdash=0
    COMPREPLY=()

    # Resolve the command, and under help the topic, from the words before
    # the cursor. A flag that takes a value hides the word after it; "="
    # arrives as a word of its own when it is in COMP_WORDBREAKS.
    while (( i < COMP_CWORD )); do
        word=${COMP_WORDS[i]}
        if (( dashdash )); then
            :
        elif [[ $word == -- ]]; then
            dashdash=1
        elif [[ $word == = ]]; then
            (( i++ ))
        elif [[ $word == -* ]]; then
            if [[ $word != *=* ]] && __@FN@_has "$(__@FN@_value_flags "$cmdpath")" "$word"; then
                (( i++ ))
                [[ ${COMP_WORDS[i]} == = ]] && (( i++ ))
            fi
        elif [[ $cmdpath == @QHELP@ ]]; then
            if (( !topic_stopped )) && __@FN@_has "$(__@FN@_child_names "$topic")" "$word"; then
                topic+=" $word"
            else
                topic_stopped=1
            fi
        elif (( !stopped )) && __@FN@_has "$(__@FN@_child_names "$cmdpath")" "$word"; then
            cmdpath+=" $word"
        else
            stopped=1
        fi
        (( i++ ))
    done

    if (( !dashdash )); then
        prev=${COMP_WORDS[COMP_CWORD-1]}
        flag=
        if [[ $prev == = ]] && (( COMP_CWORD >= 2 )); then
            flag=${COMP_WORDS[COMP_CWORD-2]}
        elif [[ $prev == -* && $prev != *=* ]]; then
            flag=$prev
        fi
        if [[ -n $flag ]] && __@FN@_has "$(__@FN@_value_flags "$cmdpath")" "$flag"; then
            if __@FN@_has "$(__@FN@_file_flags "$cmdpath")" "$flag"; then
                compopt -o filenames 2>/dev/null
                mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            fi
            return 0
        fi
        if [[ $cur == -*=* ]]; then
            flag=${cur%%=*}
            if __@FN@_has "$(__@FN@_file_flags "$cmdpath")" "$flag"; then
                compopt -o filenames 2>/dev/null
                mapfile -t COMPREPLY < <(compgen -P "$flag=" -f -- "${cur#*=}")
            fi
            return 0
        fi
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "$(__@FN@_flag_names "$cmdpath")" -- "$cur")
            return 0
        fi
    fi

    if (( dashdash )); then
        return 0
    elif [[ $cmdpath == @QHELP@ ]]; then
        (( topic_stopped )) ||
            mapfile -t COMPREPLY < <(compgen -W "$(__@FN@_child_names "$topic")" -- "$cur")
    elif (( !stopped )); then
        mapfile -t COMPREPLY < <(compgen -W "$(__@FN@_child_names "$cmdpath")" -- "$cur")
    fi
    return 0
}

complete -F _@FN@ @NAME@
)sh";

constexpr std::string_view kZshScript = R"sh(#compdef @NAME@
# zsh completion for @NAME@
#
# Generated by "@NAME@ completion zsh" from the command tree.

@TABLES@__@FN@_has() {
    local w
    for w in ${=1}; do
        [[ $w == "$2" ]] && return 0
    done
    return 1
}

_@FN@() {
    local cur=${words[CURRENT]} cmdpath=@QROOT@ topic=@QROOT@ word flag prev
    local -i i=2 stopped=0 topic_stopped=0 dashdash=0
    local -a items

    # Resolve the command, and under help the topic, from the words before
    # the cursor. A flag that takes a value hides the word after it.
    while (( i < CURRENT )); do
        word=${words[i]}
        if (( dashdash )); then
            :
        elif [[ $word == -- ]]; then
            dashdash=1
        elif [[ $word == -* ]]; then
            if [[ $word != *=* ]] && __@FN@_has "$(__@FN@_value_flags "$cmdpath")" "$word"; then
                (( i++ ))
            fi
        elif [[ $cmdpath == @QHELP@ ]]; then
            if (( !topic_stopped )) && __@FN@_has "$(__@FN@_child_names "$topic")" "$word"; then
                topic+=" $word"
            else
                topic_stopped=1
            fi
        elif (( !stopped )) && __@FN@_has "$(__@FN@_child_names "$cmdpath")" "$word"; then
            cmdpath+=" $word"
        else
            stopped=1
        fi
        (( i++ ))
    done

    if (( !dashdash )); then
        prev=${words[CURRENT-1]}
        if [[ $prev == -* && $prev != *=* ]] &&
            __@FN@_has "$(__@FN@_value_flags "$cmdpath")" "$prev"; then
            if __@FN@_has "$(__@FN@_file_flags "$cmdpath")" "$prev"; then
                _files
            else
                _message "value for $prev"
            fi
            return
        fi
        if [[ $cur == -*=* ]]; then
            flag=${cur%%=*}
            if __@FN@_has "$(__@FN@_file_flags "$cmdpath")" "$flag"; then
                compset -P '*='
                _files
            fi
            return
        fi
        if [[ $cur == -* ]]; then
            items=(${(f)"$(__@FN@_flags "$cmdpath")"})
            (( ${#items} )) && _describe -t flags 'flag' items
            return
        fi
    fi

    if (( dashdash )); then
        return 1
    elif [[ $cmdpath == @QHELP@ ]]; then
        (( topic_stopped )) && return 1
        items=(${(f)"$(__@FN@_children "$topic")"})
    elif (( !stopped )); then
        items=(${(f)"$(__@FN@_children "$cmdpath")"})
    fi
    (( ${#items} )) && _describe -t commands 'command' items
}

# Autoloaded from $fpath this file is the body of _@FN@ itself; sourced, it
# registers the function.
if [[ ${funcstack[1]} == _@FN@ ]]; then
    _@FN@ "$@"
else
    compdef _@FN@ @NAME@
fi
)sh";

constexpr std::string_view kFishScript = R"sh(# fish completion for @NAME@
#
# Generated by "@NAME@ completion fish" from the command tree.

@TABLES@function __@FN@_state --description 'Command path and help topic of the words before the cursor'
    set -l words (commandline -opc)
    set -e words[1]
    set -l cmdpath @FQROOT@
    set -l topic @FQROOT@
    set -l stopped 0
    set -l topic_stopped 0
    set -l dashdash 0
    set -l skip 0
    for word in $words
        if test $skip -eq 1
            set skip 0
        else if test $dashdash -eq 1
            continue
        else if test "x$word" = x--
            set dashdash 1
        else if string match -q -- '-*' $word
            if not string match -q -- '*=*' $word; and contains -- $word (__@FN@_value_flags $cmdpath)
                set skip 1
            end
        else if test "$cmdpath" = @FQHELP@
            if test $topic_stopped -eq 0; and contains -- $word (__@FN@_child_names $topic)
                set topic "$topic $word"
            else
                set topic_stopped 1
            end
        else if test $stopped -eq 0; and contains -- $word (__@FN@_child_names $cmdpath)
            set cmdpath "$cmdpath $word"
        else
            set stopped 1
        end
    end
    printf '%s\n' $cmdpath $stopped $topic $topic_stopped $dashdash
end

function __@FN@_at --description 'True when the cursor is in the given command'
    set -l state (__@FN@_state)
    test "$state[1]" = "$argv[1]"; and test $state[5] -eq 0
end

function __@FN@_wants_command --description 'True when a subcommand of the given command may follow'
    set -l state (__@FN@_state)
    test "$state[1]" = "$argv[1]"; and test $state[2] -eq 0; and test $state[5] -eq 0
end

function __@FN@_wants_topic --description 'True when a help topic below the given command may follow'
    set -l state (__@FN@_state)
    test "$state[1]" = @FQHELP@; and test "$state[3]" = "$argv[1]"; and test $state[4] -eq 0
end

complete -c @NAME@ -f
@COMPLETIONS@)sh";

constexpr std::string_view kPowerShellScript = R"sh(# powershell completion for @NAME@
#
# Generated by "@NAME@ completion powershell" from the command tree.

Register-ArgumentCompleter -Native -CommandName @PQROOT@ -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

@TABLES@
    # The words before the one being completed, without the program name.
    $elements = @($CommandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $CursorPosition } |
        ForEach-Object { $_.Extent.Text })
    if ($WordToComplete -ne '' -and $elements.Count -gt 0) {
        $elements = @($elements | Select-Object -First ($elements.Count - 1))
    }
    $prev = if ($elements.Count -gt 0) { [string]$elements[-1] } else { '' }

    # Resolve the command, and under help the topic. A flag that takes a
    # value hides the word after it.
    $cmdPath = @PQROOT@
    $topic = @PQROOT@
    $stopped = $false
    $topicStopped = $false
    $dashDash = $false
    $skip = $false
    foreach ($word in @($elements | Select-Object -Skip 1)) {
        $word = [string]$word
        if ($skip) { $skip = $false; continue }
        if ($dashDash) { continue }
        if ($word -eq '--') { $dashDash = $true; continue }
        if ($word.StartsWith('-')) {
            if (-not $word.Contains('=') -and $valueFlags[$cmdPath] -contains $word) { $skip = $true }
            continue
        }
        if ($cmdPath -eq @PQHELP@) {
            if (-not $topicStopped -and $children.Contains($topic) -and $children[$topic].Contains($word)) {
                $topic += " $word"
            } else {
                $topicStopped = $true
            }
            continue
        }
        if (-not $stopped -and $children.Contains($cmdPath) -and $children[$cmdPath].Contains($word)) {
            $cmdPath += " $word"
        } else {
            $stopped = $true
        }
    }

    # A flag's value: returning nothing lets PowerShell offer file names.
    if (-not $dashDash -and $prev.StartsWith('-') -and -not $prev.Contains('=') -and
        $valueFlags[$cmdPath] -contains $prev) {
        return
    }
    if (-not $dashDash -and $WordToComplete.StartsWith('-')) {
        if ($WordToComplete.Contains('=')) { return }
        $candidates = $flags[$cmdPath]
    } elseif ($cmdPath -eq @PQHELP@) {
        if ($topicStopped) { return }
        $candidates = $children[$topic]
    } elseif (-not $stopped) {
        $candidates = $children[$cmdPath]
    } else {
        return
    }
    if ($null -eq $candidates) { return }
    foreach ($name in $candidates.Keys) {
        if ($name.StartsWith($WordToComplete, [System.StringComparison]::Ordinal)) {
            $tip = $candidates[$name]
            if ([string]::IsNullOrEmpty($tip)) { $tip = $name }
            [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $tip)
        }
    }
}
)sh";

// zsh lists: "name:description" lines, or bare names.
std::string ZshTables(const std::string& fn, const std::vector<CommandInfo>& tree,
                      bool descriptions) {
  auto item = [descriptions](std::string_view name, std::string_view desc) {
    std::string escaped = ReplaceAll(std::string(name), ":", "\\:");
    return ShQuote(descriptions && !desc.empty() ? escaped + ":" + std::string(desc) : escaped);
  };
  std::string out = WordTables(fn, "print -r --", tree);
  out += CaseFunction("__" + fn + "_children", "print -rl --", tree, [&](const CommandInfo& info) {
    std::vector<std::string> list;
    for (const auto& [name, desc] : info.children) list.push_back(item(name, desc));
    return list;
  });
  out += CaseFunction("__" + fn + "_flags", "print -rl --", tree, [&](const CommandInfo& info) {
    std::vector<std::string> list;
    for (const FlagInfo& f : info.flags) list.push_back(item(f.word, f.usage));
    return list;
  });
  return out;
}

std::string FishTables(const std::string& fn, const std::vector<CommandInfo>& tree) {
  auto table = [&](std::string_view name, auto words) {
    std::string out = "function __" + fn + "_" + std::string(name) + "\n    switch $argv[1]\n";
    for (const CommandInfo& info : tree) {
      const std::vector<std::string> list = words(info);
      if (list.empty()) continue;
      out += "        case " + FishQuote(info.path) + "\n            printf '%s\\n'";
      for (const std::string& w : list) out += " " + FishQuote(w);
      out += "\n";
    }
    return out + "    end\nend\n\n";
  };
  std::string out = table("child_names", [](const CommandInfo& info) {
    std::vector<std::string> list;
    for (const auto& [name, desc] : info.children) list.push_back(name);
    return list;
  });
  out += table("value_flags", [](const CommandInfo& info) {
    std::vector<std::string> list;
    for (const FlagInfo& f : info.flags) {
      if (f.takes_value) list.push_back(f.word);
    }
    return list;
  });
  return out;
}

std::string FishCompletions(const Command& root, const std::vector<CommandInfo>& tree,
                            bool descriptions) {
  const std::string fn = FunctionName(root.Name());
  auto desc = [descriptions](const std::string& text) {
    return descriptions && !text.empty() ? " -d " + FishQuote(text) : std::string();
  };
  std::string out;
  for (const CommandInfo& info : tree) {
    for (const auto& [name, short_desc] : info.children) {
      const std::string head = "complete -c " + root.Name() + " -n ";
      out += head + FishQuote("__" + fn + "_wants_command " + FishQuote(info.path)) + " -a " +
             FishQuote(name) + desc(short_desc) + "\n";
      out += head + FishQuote("__" + fn + "_wants_topic " + FishQuote(info.path)) + " -a " +
             FishQuote(name) + desc(short_desc) + "\n";
    }
    for (const FlagInfo& f : info.flags) {
      out += "complete -c " + root.Name() + " -n " +
             FishQuote("__" + fn + "_at " + FishQuote(info.path));
      out += f.word.size() == 2 ? " -s " + f.word.substr(1) : " -l " + f.word.substr(2);
      if (f.takes_value) out += f.files ? " -r -F" : " -x";
      out += desc(f.usage) + "\n";
    }
  }
  return out;
}

std::string PowerShellTables(const std::vector<CommandInfo>& tree, bool descriptions) {
  auto dict = [descriptions](const std::vector<std::pair<std::string, std::string>>& items) {
    std::string out = "[ordered]@{";
    for (size_t i = 0; i < items.size(); ++i) {
      out += i == 0 ? " " : "; ";
      out += PwshQuote(items[i].first) + " = " + PwshQuote(descriptions ? items[i].second : "");
    }
    return out + " }";
  };
  auto list = [](const std::vector<FlagInfo>& flags, bool files_only, bool values_only) {
    std::string out = "@(";
    bool first = true;
    for (const FlagInfo& f : flags) {
      if ((files_only && !f.files) || (values_only && !f.takes_value)) continue;
      out += (first ? "" : ", ") + PwshQuote(f.word);
      first = false;
    }
    return out + ")";
  };
  std::string children = "    $children = @{\n";
  std::string flags = "    $flags = @{\n";
  std::string value_flags = "    $valueFlags = @{\n";
  std::string file_flags = "    $fileFlags = @{\n";
  for (const CommandInfo& info : tree) {
    const std::string key = "        " + PwshQuote(info.path) + " = ";
    children += key + dict(info.children) + "\n";
    std::vector<std::pair<std::string, std::string>> flag_items;
    for (const FlagInfo& f : info.flags) flag_items.emplace_back(f.word, f.usage);
    flags += key + dict(flag_items) + "\n";
    value_flags += key + list(info.flags, false, true) + "\n";
    file_flags += key + list(info.flags, true, false) + "\n";
  }
  return children + "    }\n" + flags + "    }\n" + value_flags + "    }\n" + file_flags +
         "    }\n";
}

}  // namespace

std::string BashCompletion(const Command& root) {
  const std::vector<CommandInfo> tree = CollectTree(root);
  return Fill(std::string(kBashScript), root, WordTables(FunctionName(root.Name()), "echo", tree));
}

std::string ZshCompletion(const Command& root, bool descriptions) {
  const std::vector<CommandInfo> tree = CollectTree(root);
  return Fill(std::string(kZshScript), root,
              ZshTables(FunctionName(root.Name()), tree, descriptions));
}

std::string FishCompletion(const Command& root, bool descriptions) {
  const std::vector<CommandInfo> tree = CollectTree(root);
  std::string script = ReplaceAll(std::string(kFishScript), "@COMPLETIONS@",
                                  FishCompletions(root, tree, descriptions));
  return Fill(std::move(script), root, FishTables(FunctionName(root.Name()), tree));
}

std::string PowerShellCompletion(const Command& root, bool descriptions) {
  const std::vector<CommandInfo> tree = CollectTree(root);
  return Fill(std::string(kPowerShellScript), root, PowerShellTables(tree, descriptions));
}

void AddDefaultCompletionCommand(Command& root) {
  if (root.Children().empty() || root.FindChild("completion") != nullptr) return;
  const std::string name = root.Name();
  Command* completion = root.AddCommand(std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      "Generate the autocompletion script for " + name +
          " for the specified shell.\n"
          "See each sub-command's help for details on how to use the generated script.\n"));
  completion->SetArgs(NoArgs());

  // One switch shared by the four subcommands, as only one of them runs.
  auto no_descriptions = std::make_shared<bool>(false);
  auto add = [&](std::string shell, std::string long_desc, auto generate) {
    Command* cmd = completion->AddCommand(std::make_unique<Command>(
        shell, "Generate the autocompletion script for " + shell, std::move(long_desc)));
    cmd->SetArgs(NoArgs());
    cmd->Flags().Bool(no_descriptions.get(), "no-descriptions", '\0', false,
                      "disable completion descriptions");
    cmd->SetRun([no_descriptions, generate](Command& self, const std::vector<std::string>&,
                                            const Streams& io) {
      return io.out.Write(generate(self.Root(), !*no_descriptions));
    });
    return cmd;
  };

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
