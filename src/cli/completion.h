// Shell completion for a command tree: the `completion` command, the scripts
// it prints, and the hidden `__complete` command those scripts call, which
// resolves the words of a command line as the parser does and prints what
// may come at the cursor. Pure functions of the tree; not synchronised.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace brenlow::cli {

// Name of the hidden command the scripts run:
//
//   <root> __complete <word>... <current>
//
// The words are those after the program name up to the cursor; the last
// one is the word being completed, empty when the cursor follows a blank.
// Words are taken as typed: flags, "--" and "--flag=value" included.
//
// Output: one candidate per line, "word" or "word<TAB>description", each a
// whole replacement for the word being completed and already matching it;
// then one directive line, ":<bits>" or ":<bits><TAB><prefix>", where the
// bits (a decimal number) are those of CompletionDirective. With
// kCompleteFiles the current word is a flag's value that names a file; the
// file name starts after <prefix> ("--config=" in "--config=con"), and the
// shell completes it.
inline constexpr std::string_view kCompleteCommand = "__complete";

enum CompletionDirective : unsigned {
  kCompleteFiles = 1,
};

// Adds to `root`, unless it has no subcommands, the hidden `__complete` and
// `completion` with the subcommands bash, zsh, fish and powershell; each is
// left out when `root` already has a child of its name.
void AddDefaultCompletionCommand(Command& root);

// The output of `__complete` for `words` (the words after the program name,
// the last being completed; none reads as one empty word).
std::string CompletionCandidates(const Command& root, const std::vector<std::string>& words);

// The completion scripts for `root`'s program name; they run the program's
// `__complete`. With `descriptions`, shells that can show them list each
// candidate's description.
std::string BashCompletion(const Command& root);
std::string ZshCompletion(const Command& root, bool descriptions);
std::string FishCompletion(const Command& root, bool descriptions);
std::string PowerShellCompletion(const Command& root, bool descriptions);

}  // namespace brenlow::cli
