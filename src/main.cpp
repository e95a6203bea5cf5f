// Process entry of brenlow: hands the build's version to the command tree
// and runs it on the process arguments.

#include <iostream>

#include "cli/root.h"
#include "web/pages.h"

// A build that fixes no version string is a developer build.
#ifndef BRENLOW_VERSION
#define BRENLOW_VERSION "dev"
#endif

int main(int argc, char** argv) {
  // ---- Start-up: page templates -------------------------------------------
  // The dashboard's page templates are parsed here, before the command tree
  // looks at the arguments, so that a broken template stops the process with
  // a non-zero status before any command (`version` included) runs.
  // -------------------------------------------------------------------------
  return brenlow::web::RunAfterLoading(
      brenlow::web::LoadPages,
      [&] {
        brenlow::cli::SetVersion(BRENLOW_VERSION);
        return brenlow::cli::Execute(argc, argv);
      },
      std::cerr);
}
