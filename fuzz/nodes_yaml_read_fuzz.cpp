// Any text may sit in nodes.yaml: it is edited by hand. Reading it must end
// in records or an error, never a crash or a hang, and whatever was read
// must survive the save that follows every change unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "registry/nodes_yaml.h"
#include "same_nodes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenlow;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<std::vector<Node>> nodes = ParseNodesYaml(text);
  if (!nodes) {
    // Whoever edited the file by hand fixes it from this message alone.
    fuzz::Check(nodes.error().message().find("line ") != std::string::npos,
                "a read error does not name its line",
                fuzz::Show("message", nodes.error().message()) + fuzz::Show("text", text));
    return 0;
  }
  // Only invalid UTF-8 stops a write, and the reader takes text through
  // libyaml, which never yields it.
  Result<std::string> written = WriteNodesYaml(*nodes);
  if (!written) {
    fuzz::Broken("records that were read cannot be written",
                 written.error().message() + "\n" + fuzz::Show("text", text));
  }
  Result<std::vector<Node>> again = ParseNodesYaml(*written);
  if (!again) {
    fuzz::Broken("the written form of read records does not read",
                 again.error().message() + "\n" + fuzz::Show("original", text) +
                     fuzz::Show("written", *written));
  }
  fuzz::CheckSameNodes(*nodes, *again, "records change when written and read again",
                       fuzz::Show("original", text) + fuzz::Show("written", *written));
  return 0;
}
