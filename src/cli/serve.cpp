#include <memory>
#include <string>

#include "cli/root.h"

namespace brenlow::cli {
namespace {

// Values of the serve flags; never freed.
bool& ServeDev() {
  static auto* value = new bool(false);
  return *value;
}

std::string& ServeListen() {
  static auto* value = new std::string();
  return *value;
}

}  // namespace

std::unique_ptr<Command> NewServeCommand() {
  auto cmd = std::make_unique<Command>("serve", "Start the Brenlow web server");
  cmd->Flags().Bool(&ServeDev(), "dev", '\0', false, "run in development mode (plain HTTP)");
  // The flag's default stays empty so help shows no default of its own; the
  // address :8080 is filled in when the server starts.
  cmd->Flags().String(&ServeListen(), "listen", '\0', "",
                      "listen address for dev mode (default :8080)");
  cmd->SetRun([](Command&, const std::vector<std::string>&, const Streams&) -> Status {
    return Fail("serve is not available in this build yet");
  });
  return cmd;
}

}  // namespace brenlow::cli
