// Process entry of brenlow: hands the build's version to the command tree
// and runs it on the process arguments.

#include <sys/resource.h>

#include <iostream>

#include "cli/root.h"
#include "web/pages.h"

// A build that fixes no version string is a developer build.
#ifndef BRENLOW_VERSION
#define BRENLOW_VERSION "dev"
#endif

int main(int argc, char** argv) {
  // Every connection the server holds is a descriptor, and the usual soft
  // limit (1024, also what systemd gives a service) would let a thousand
  // slow or idle clients shut everyone else out until their timeouts; the
  // hard limit is the bound the administrator actually chose.
  if (rlimit rl{}; getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }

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
