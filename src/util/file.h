// Whole-file reads and writes: small files read in one call, and the one
// way this program replaces a file on disk (temporary file, fsync, rename,
// directory fsync), shared by the registry and the certificate cache.
// Thread-safe: calls share no state beyond the file system.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace brenlow {

// The whole content of the file at `path`. Errors (kIo) carry the OS reason,
// as "open <path>: no such file or directory" or "read <path>: is a
// directory".
[[nodiscard]] Result<std::string> ReadFileToString(const std::string& path);

// The whole content of the regular file at `path` (a symbolic link to one
// is fine), for small files that another user or a mistake could swap for
// something else: the open never blocks (a FIFO with no writer), and
// nothing but a regular file of at most `max_bytes` is read (not
// /dev/zero). Errors: "open <path>: <reason>" and "read <path>: <reason>"
// (kIo, with the OS error number), "<path>: not a regular file" and
// "<path>: larger than <max_bytes> bytes" (kInvalidState).
[[nodiscard]] Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);

// A file's bytes in an uninitialised buffer: registries can be tens of
// megabytes, and zero-filling or copying them shows in every load. Large
// buffers come straight from mmap with a hint for huge pages, which saves
// thousands of page faults per read where the system grants them. Move-only.
class FileBytes {
 public:
  FileBytes() = default;
  explicit FileBytes(size_t capacity) { Allocate(capacity); }
  FileBytes(FileBytes&& o) noexcept { *this = std::move(o); }
  FileBytes& operator=(FileBytes&& o) noexcept;
  ~FileBytes() { Release(); }

  char* data() { return data_; }
  size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_, size}; }

  size_t size = 0;

 private:
  void Allocate(size_t capacity);
  void Release();

  char* data_ = nullptr;
  size_t capacity_ = 0;
  bool mapped_ = false;
};

// The whole content of the file at `path`, as ReadFileToString, without
// zero-filling or copying. When `opened` is given, it receives the fstat of
// the descriptor read, taken before the first byte was read. Errors as
// ReadFileToString, and "stat <path>: <reason>".
[[nodiscard]] Result<FileBytes> ReadFileBytes(const std::string& path,
                                              struct stat* opened = nullptr);

// Writes all of `data` to `fd`, retrying after interruptions. Errors:
// "write <path>: <reason>" (kIo), `path` naming the file in the message.
[[nodiscard]] Status WriteAll(int fd, std::string_view data, const std::string& path);

// mkdir -p: creates `dir` and its missing parents with `mode` (before the
// umask). An existing directory is fine. Errors (kIo): "mkdir <path>:
// <reason>", "not a directory" when a file stands in the way.
[[nodiscard]] Status MakeDirs(const std::string& dir, mode_t mode);

// Syncs the directory `dir`, so that the names just made, renamed or
// removed in it survive a crash as the files' contents do. Errors (kIo):
// "open <dir>: <reason>", "fsync <dir>: <reason>".
[[nodiscard]] Status SyncDir(const std::string& dir);

struct ReplaceOptions {
  // The mode of a file that did not exist before (before the umask).
  mode_t new_file_mode = 0644;
  // Whether an existing file keeps its mode and owner, and a symbolic link
  // keeps pointing where it did (the file it names is replaced, not the
  // link). Off, the new file always has new_file_mode and replaces a link.
  bool keep_existing = true;
  // Whether a file already at the path is replaced. Off, the new file is
  // linked into place only if none is there, decided atomically by the file
  // system, so two writers cannot both believe they made it.
  bool overwrite = true;
};

// Fills the temporary file: writes to `fd` (`tmp` names it for messages).
using FileWriter = std::function<Status(int fd, const std::string& tmp)>;

// Replaces the file at `path` whole or not at all: `write` fills a fresh
// temporary file in the same directory (".<name>.tmp-<random>"), which is
// synced and renamed over `path`; then the directory is synced, so the
// rename itself survives a crash. A replacement also removes temporaries
// that interrupted ones left behind, once they are old enough that none can
// still be in use. The directory must exist. Returns the first failure:
// `write`'s error, or "<op> <path>: <reason>" (kIo) for open, chmod,
// fsync, close and rename. Up to the rename, a failure leaves the previous
// file as it was and removes the temporary; a failed directory sync after
// the rename is reported although the new content is in place.
[[nodiscard]] Status ReplaceFile(const std::string& path, const FileWriter& write,
                                 const ReplaceOptions& options = {});

// ReplaceFile with `data` as the whole new content.
[[nodiscard]] Status ReplaceFileContent(const std::string& path, std::string_view data,
                                        const ReplaceOptions& options = {});

}  // namespace brenlow
