#include <memory>
#include <string>

#include "cli/root.h"

namespace brenlow::cli {
namespace {

// Set once by main before the tree runs; never freed.
std::string& Version() {
  static auto* value = new std::string("dev");
  return *value;
}

}  // namespace

void SetVersion(std::string version) { Version() = std::move(version); }

std::unique_ptr<Command> NewVersionCommand() {
  auto cmd = std::make_unique<Command>("version", "Print Brenlow version");
  cmd->SetRun([](Command&, const std::vector<std::string>&, const Streams& io) {
    // The version line is all this command does; a stream that refuses it
    // has no better place to report to.
    (void)io.out.Write("brenlow " + Version() + "\n");
    return Status{};
  });
  return cmd;
}

}  // namespace brenlow::cli
