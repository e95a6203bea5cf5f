// The certificate cache: a directory of small files (the account key, each
// domain's key and chain) that outlives restarts. The directory is made
// owner-only (0700) when first written, every file is owner-only (0600), and
// writes are atomic (temporary file, fsync, rename, directory fsync).
// Thread-safe: calls share no state beyond the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace brenlow::acme {

class DirCache {
 public:
  explicit DirCache(std::string dir) : dir_(std::move(dir)) {}

  // The content of the entry `name`, or nullopt when there is none (also
  // when the directory does not exist yet). Errors: the file exists but
  // cannot be read ("open <path>: permission denied").
  [[nodiscard]] Result<std::optional<std::string>> Get(std::string_view name) const;

  // Stores `data` as the entry `name`, replacing it whole or not at all.
  // Creates the directory and its missing parents with mode 0700 first.
  [[nodiscard]] Status Put(std::string_view name, std::string_view data) const;

  const std::string& dir() const { return dir_; }

 private:
  std::string PathOf(std::string_view name) const;
  std::string dir_;
};

// A file name for `text` (a domain): letters, digits, '.', '-' and '_' as
// they are, every other byte as %XX, so that no name can leave the
// directory or hide as "." or "..".
std::string CacheFileName(std::string_view prefix, std::string_view text,
                          std::string_view suffix);

}  // namespace brenlow::acme
