// The configuration file is written by hand and read once at start: any
// text must give a configuration or an error naming its line, never a crash
// or a hang.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenlow;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<config::serverConfig> config = config::ParseServerConfig(text);
  // An operator fixes the file from this message alone.
  if (!config) {
    fuzz::Check(config.error().message().find("line ") != std::string::npos,
                "a configuration error does not name its line",
                fuzz::Show("message", config.error().message()) + fuzz::Show("text", text));
  }
  return 0;
}
