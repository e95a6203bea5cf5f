// Shell completion for a command tree: the `completion` command and the
// scripts it prints. The scripts are generated from the tree itself (its
// commands, flags and help topics) and need nothing but the shell.
// Pure functions of the tree; not synchronised.
#pragma once

#include <string>

#include "cli/command.h"

namespace brenlow::cli {

// Adds `completion` with the subcommands bash, zsh, fish and powershell to
// `root`, unless the root has no subcommands or already has a `completion`.
void AddDefaultCompletionCommand(Command& root);

// The completion scripts for the tree below `root`. With `descriptions`,
// shells that can show them list each command's and flag's description.
std::string BashCompletion(const Command& root);
std::string ZshCompletion(const Command& root, bool descriptions);
std::string FishCompletion(const Command& root, bool descriptions);
std::string PowerShellCompletion(const Command& root, bool descriptions);

}  // namespace brenlow::cli
