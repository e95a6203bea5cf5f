// What a node tells about itself when it enrolls: host names, the address
// it reaches the server from, its operating system and first display
// adapter. File readers take the root they look under, so tests give them
// trees of their own. Thread-safe: nothing is kept between calls.
#pragma once

#include <string>

#include "util/error.h"

namespace brenlow::join {

// Returns the host name up to its first dot ("body-001" of
// "body-001.hall-a.example"), or "" when the system has none.
[[nodiscard]] std::string ShortHostName();

// Returns the fully qualified host name, as the resolver names the host
// (getaddrinfo's canonical name), else the host name itself; "" when the
// system has none.
[[nodiscard]] std::string FullHostName();

// Returns the local address the kernel would send from to reach `host`
// (a name or an address, IPv6 without brackets) on `port`, as text
// ("10.0.1.10", "fd00::7"). Nothing is sent. Errors (kIo): "resolving
// <host>: <reason>", or the failed socket call's "<op> <host>: <reason>".
[[nodiscard]] Result<std::string> LocalAddressFor(const std::string& host, const std::string& port);

// Returns the operating system's PRETTY_NAME from <root>/etc/os-release, or
// <root>/usr/lib/os-release when the first is missing, unquoted as a shell
// would; "Linux" when the file has no PRETTY_NAME, "" when there is no file.
[[nodiscard]] std::string OSName(const std::string& root);

// Returns the model of the first display adapter: the "Model:" of the first
// GPU under <root>/proc/driver/nvidia/gpus when NVIDIA's driver is loaded,
// else the first PCI device of the display class under
// <root>/sys/bus/pci/devices, named by <root>/usr/share/misc/pci.ids as
// "<vendor> <device>" (lspci's "Device <id>" for the parts the database
// lacks); "" when there is none.
[[nodiscard]] std::string GPUName(const std::string& root);

}  // namespace brenlow::join
