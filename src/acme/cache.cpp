#include "acme/cache.h"

#include <sys/stat.h>

#include <cerrno>

#include "util/file.h"
#include "util/hex.h"
#include "util/paths.h"

namespace brenlow::acme {
namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

}  // namespace

std::string CacheFileName(std::string_view prefix, std::string_view text,
                          std::string_view suffix) {
  std::string out(prefix);
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      AppendPercentEscape(out, c);
    }
  }
  out += suffix;
  return out;
}

std::string DirCache::PathOf(std::string_view name) const {
  return paths::Join(dir_, name);
}

Result<std::optional<std::string>> DirCache::Get(std::string_view name) const {
  const std::string path = PathOf(name);
  Result<std::string> data = ReadFileToString(path);
  if (!data) {
    if (data.error().sys_errno() == ENOENT || data.error().sys_errno() == ENOTDIR) {
      return std::optional<std::string>();
    }
    return Fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

Status DirCache::Put(std::string_view name, std::string_view data) const {
  if (Status s = MakeDirs(paths::Clean(dir_), kDirMode); !s) return s;
  // Owner-only whatever the file was before: it holds private keys.
  return ReplaceFileContent(PathOf(name), data,
                            {.new_file_mode = kFileMode, .keep_existing = false});
}

}  // namespace brenlow::acme
