/*
 * Gathers what a node reports about itself: host names from gethostname and the resolver, the
 * source address the kernel would route from, the OS name from os-release, and a GPU name from
 * NVIDIA's proc files or from PCI sysfs plus pci.ids. The file readers join each path onto a
 * caller-given root, and directory listings are sorted so that the chosen entry is the same on
 * every run. Nothing is cached between calls. Most detectors return "" on failure; only
 * LocalAddressFor reports an error, namely the last one it met.
 */
#include "join/detect.h"

#include <arpa/inet.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include "util/ascii.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/paths.h"

namespace brenlow::join {
namespace {

// The PCI base class of display controllers (VGA, XGA, 3D, others).
constexpr unsigned kDisplayClass = 0x03;

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the zeroed buffer leaves a terminating NUL even when the name is
  // truncated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The entries of `dir` sorted by name: the order of PCI addresses and GPU
// bus IDs, so "first" means the same on every run. Empty when unreadable.
std::vector<std::string> SortedEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // An error at opening or while listing stops the loop, so a partly read directory yields the
  // names read so far, still sorted.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
  Result<std::string> text = ReadFileToString(path);
  // Any failure, a missing file included, becomes nullopt, which callers treat as absence.
  if (!text) return std::nullopt;
  return std::move(*text);
}

// One value of os-release, read as the shell reads an assignment's value:
// single quotes keep everything, double quotes let a backslash escape $, `,
// " and \, and an unquoted backslash escapes any character. Unquoted
// whitespace ends the value.
std::string UnquoteShellValue(std::string_view v) {
  std::string out;
  size_t i = 0;
  while (i < v.size()) {
    const char c = v[i++];
    if (c == '\'') {
      const size_t end = v.find('\'', i);
      // An unclosed single quote takes the rest of the value.
      out.append(v.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
      i = end == std::string_view::npos ? v.size() : end + 1;
    } else if (c == '"') {
      while (i < v.size() && v[i] != '"') {
        if (v[i] == '\\' && i + 1 < v.size() &&
            std::string_view("$`\"\\").find(v[i + 1]) != std::string_view::npos) {
          ++i;
        }
        out += v[i++];
      }
      // With no closing quote, i passes v.size() and the outer loop ends.
      ++i;  // the closing quote
    } else if (c == '\\') {
      if (i < v.size()) out += v[i++];
    } else if (c == ' ' || c == '\t') {
      break;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> OSReleaseValue(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  // Blank lines, lines starting with '#' and lines without '=' are skipped, and keys are compared
  // after trimming spaces and tabs; nullopt only when no line assigns `key`.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl), kAsciiSpace);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || Trim(line.substr(0, eq), kSpaceTab) != key) continue;
    // A later assignment wins, as when the shell sources the file.
    found = UnquoteShellValue(Trim(line.substr(eq + 1), kSpaceTab));
  }
  return found;
}

// The hexadecimal number in a sysfs attribute ("0x030000\n").
std::optional<unsigned long> SysfsHex(const std::string& path) {
  std::optional<std::string> text = ReadSmallFile(path);
  if (!text) return std::nullopt;
  const std::string value(Trim(*text, kAsciiSpace));
  if (value.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  // Base 16 accepts the "0x" prefix; overflow (ERANGE) or any trailing non-hex text makes the
  // value absent, so "0x030000" gives 0x30000 but "0x03zz" gives nothing.
  const unsigned long n = std::strtoul(value.c_str(), &end, 16);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return n;
}

std::string Hex4(unsigned long n) {
  char buf[16];
  // Keeps the low 16 bits as four lowercase digits, matching PCINames' lowercased comparison:
  // 0x10DE gives "10de" and 0x1 gives "0001".
  std::snprintf(buf, sizeof buf, "%04lx", n & 0xFFFF);
  return buf;
}

// The vendor's and the device's names in the pci.ids database `ids`: a
// line per vendor ("10de  NVIDIA Corporation") followed by a line per
// device, indented by one tab ("\t2684  AD102 [GeForce RTX 4090]").
std::pair<std::string, std::string> PCINames(std::string_view ids, const std::string& vendor,
                                             const std::string& device) {
  std::string vendor_name, device_name;
  bool in_vendor = false;
  while (!ids.empty()) {
    const size_t nl = ids.find('\n');
    const std::string_view line = TrimRight(ids.substr(0, nl), "\r");
    ids = nl == std::string_view::npos ? std::string_view() : ids.substr(nl + 1);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] != '\t') {
      // The next vendor, or the device classes that follow the last one.
      if (in_vendor) break;
      // The vendor line must start with the four digits followed by a space or tab, so the id
      // "10de" does not match a line starting "10def".
      if (line.size() > 4 && AsciiLower(line.substr(0, 4)) == vendor &&
          (line[4] == ' ' || line[4] == '\t')) {
        vendor_name = Trim(line.substr(4), kSpaceTab);
        in_vendor = true;
      }
      continue;
    }
    // Lines with two leading tabs (subsystem entries) are skipped; a device line needs a tab, four
    // digits and a separator, six characters at least.
    if (!in_vendor || line.size() < 6 || line[1] == '\t') continue;
    if (AsciiLower(line.substr(1, 4)) == device && (line[5] == ' ' || line[5] == '\t')) {
      device_name = Trim(line.substr(5), kSpaceTab);
      break;
    }
  }
  // Either name is "" when it was not found; an empty `ids` gives both empty.
  return {vendor_name, device_name};
}

std::string NvidiaModel(const std::string& root) {
  const std::string gpus = paths::Join(root, "proc/driver/nvidia/gpus");
  for (const std::string& gpu : SortedEntries(gpus)) {
    std::optional<std::string> info = ReadSmallFile(paths::Join(gpus, gpu + "/information"));
    if (!info) continue;
    std::string_view text = *info;
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      const std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      // The first "Model:" line with text, in the first readable information file in sorted order,
      // wins; a GPU directory without a readable file is passed over.
      if (!line.starts_with("Model:")) continue;
      const std::string_view model = Trim(line.substr(6), kAsciiSpace);
      if (!model.empty()) return std::string(model);
    }
  }
  return "";
}

std::string PCIDisplayAdapter(const std::string& root) {
  const std::string devices = paths::Join(root, "sys/bus/pci/devices");
  for (const std::string& address : SortedEntries(devices)) {
    const std::string dir = paths::Join(devices, address);
    const std::optional<unsigned long> cls = SysfsHex(dir + "/class");
    // The top byte of the 24-bit class is the base class: 0x030000 >> 16 gives 0x03.
    if (!cls || (*cls >> 16) != kDisplayClass) continue;
    const std::optional<unsigned long> vendor = SysfsHex(dir + "/vendor");
    const std::optional<unsigned long> device = SysfsHex(dir + "/device");
    if (!vendor || !device) continue;
    const std::string v = Hex4(*vendor), d = Hex4(*device);
    const std::optional<std::string> ids =
        ReadSmallFile(paths::Join(root, "usr/share/misc/pci.ids"));
    // A missing database reads as empty text, so the device falls back to numeric names below.
    const auto [vendor_name, device_name] = PCINames(ids.value_or(""), v, d);
    // Example: vendor 0x1234 and device 0x5678 unknown to the database give "Device 1234:5678"; a
    // vendor named V without the device gives "V Device 5678".
    if (vendor_name.empty()) return "Device " + v + ":" + d;
    return vendor_name + " " + (device_name.empty() ? "Device " + d : device_name);
  }
  return "";
}

}  // namespace

std::string ShortHostName() {
  const std::string host = HostName();
  // With no dot, find gives npos and substr keeps the whole name; an empty host name stays "".
  return host.substr(0, host.find('.'));
}

std::string FullHostName() {
  const std::string host = HostName();
  if (host.empty()) return host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  // A failed lookup falls back to the plain host name, as does an empty canonical name.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return host;
  std::string full = res->ai_canonname != nullptr ? res->ai_canonname : "";
  ::freeaddrinfo(res);
  return full.empty() ? host : full;
}

Result<std::string> LocalAddressFor(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    // EAI_SYSTEM leaves the reason in errno rather than in gai_strerror.
    const std::string why = rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc);
    return Fail("resolving " + host + ": " + why, ErrorKind::kIo);
  }
  // Overwritten by each failed address, so the error returned describes the last one tried; "no
  // address" remains only if the list is empty.
  Error last("resolving " + host + ": no address", ErrorKind::kIo);
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Connecting a datagram socket only picks the route and the source
    // address; no packet leaves the machine.
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) {
      last = Error::FromErrno(errno, "socket", host);
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      last = Error::FromErrno(errno, "connect", host);
      continue;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      last = Error::FromErrno(errno, "getsockname", host);
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    // inet_ntop wants the bare in_addr or in6_addr, picked here by the family getsockname
    // reported.
    const void* addr =
        local.ss_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr)
            : &reinterpret_cast<const sockaddr_in*>(&local)->sin_addr;
    if (::inet_ntop(local.ss_family, addr, text, sizeof text) == nullptr) {
      last = Error::FromErrno(errno, "inet_ntop", host);
      continue;
    }
    ::freeaddrinfo(res);
    return std::string(text);
  }
  ::freeaddrinfo(res);
  return Fail(last);
}

std::string OSName(const std::string& root) {
  std::optional<std::string> text = ReadSmallFile(paths::Join(root, "etc/os-release"));
  // The second path is tried whenever the first cannot be read, not only when it is missing.
  if (!text) text = ReadSmallFile(paths::Join(root, "usr/lib/os-release"));
  if (!text) return "";
  // os-release(5) gives "Linux" as the default of PRETTY_NAME.
  return OSReleaseValue(*text, "PRETTY_NAME").value_or("Linux");
}

std::string GPUName(const std::string& root) {
  // NVIDIA's driver files take precedence; PCI scanning runs only when they yield no model.
  if (std::string model = NvidiaModel(root); !model.empty()) return model;
  return PCIDisplayAdapter(root);
}

}  // namespace brenlow::join
