#include "registry/cache.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <utility>

#include "metrics/metrics.h"
#include "util/digest.h"
#include "util/file.h"
#include "util/hex.h"
#include "util/random.h"

namespace brenlow {
namespace {

// A write lands in the file's change time rounded down to the file system's
// timestamp granularity: a kernel tick on most, one second on ext4 with
// small inodes, two seconds on FAT. A snapshot read while the change time is
// this close to the clock could be followed by a write that leaves every
// field of stat as it was, so its content is checked by digest until the
// file is older than this.
constexpr std::chrono::seconds kRacyWindow{2};

std::chrono::nanoseconds Since(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_size == b.st_size && Since(a.st_mtim) == Since(b.st_mtim) &&
         Since(a.st_ctim) == Since(b.st_ctim);
}

// Whether a later write could leave the stat of a file that changed last at
// `changed` untouched, judged by the wall clock read before the file was.
bool Racy(const struct stat& st, std::chrono::nanoseconds clock_before) {
  return Since(st.st_ctim) + kRacyWindow > clock_before;
}

std::chrono::nanoseconds WallClock() {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Since(now);
}

Result<std::shared_ptr<const RegistrySnapshot>> Fresh(Result<Store> store) {
  if (!store) return Fail(store.error());
  return std::make_shared<const RegistrySnapshot>(std::move(*store));
}

}  // namespace

void RegistryCache::Remember(Store saved, const struct stat& identity, RegistryText text) {
  saved.ForgetChangesAfter(0);
  auto snapshot = std::make_shared<const RegistrySnapshot>(std::move(saved), std::move(text));
  MutexLock lock(mu_);
  kept_ = Kept{std::move(snapshot), identity, std::string(), /*racy=*/true};
}

std::shared_ptr<const RegistrySnapshot> RegistryCache::Absent(Store empty) const {
  if (!absent_) absent_ = std::make_shared<const RegistrySnapshot>(std::move(empty));
  return absent_;
}

std::string NextSnapshotVersion() {
  static const std::string run = [] {
    unsigned char bytes[8] = {};
    // Without a random part versions still differ within the run; only a
    // page kept open across a restart might then miss one change.
    (void)SystemRandom(bytes);
    return HexEncode(bytes);
  }();
  static std::atomic<uint64_t> next{1};
  return run + "-" + std::to_string(next.fetch_add(1, std::memory_order_relaxed));
}

Result<std::shared_ptr<const RegistrySnapshot>> RegistryCache::Get() const {
  struct stat now;
  if (::stat(path_.c_str(), &now) == 0) {
    MutexLock lock(mu_);
    if (kept_.snapshot && !kept_.racy && SameFile(kept_.identity, now)) return kept_.snapshot;
  }
  // One reader at a time reads the file: requests that arrive while it is
  // parsed wait for it and then find it kept, instead of each parsing (and
  // holding) a copy of their own.
  MutexLock reading(read_mu_);
  return Read();
}

Result<std::shared_ptr<const RegistrySnapshot>> RegistryCache::Read() const {
  const std::chrono::nanoseconds clock_before = WallClock();
  struct stat now;
  // A missing file, a directory, anything but a regular file: Load says
  // what it makes of it, and nothing is kept.
  const bool statted = ::stat(path_.c_str(), &now) == 0;
  const bool missing = !statted && errno == ENOENT;
  if (!statted || !S_ISREG(now.st_mode)) {
    Result<Store> store = Store::Load(path_);
    if (missing && store && store->List().empty()) return Absent(std::move(*store));
    return Fresh(std::move(store));
  }
  std::shared_ptr<const RegistrySnapshot> candidate;
  std::string candidate_digest;
  {
    MutexLock lock(mu_);
    if (kept_.snapshot && SameFile(kept_.identity, now)) {
      if (!kept_.racy) return kept_.snapshot;
      candidate = kept_.snapshot;
      candidate_digest = kept_.digest;
    } else {
      // Stale: let it go before the new one is parsed, so that a large
      // registry is not held twice unless a request still uses it.
      kept_ = Kept{};
    }
  }

  struct stat opened;
  Result<FileBytes> bytes = ReadFileBytes(path_, &opened);
  if (!bytes) return Fresh(Store::Load(path_));
  const bool racy = Racy(opened, clock_before);
  // A snapshot this process wrote is compared with its text; one it read,
  // by digest.
  std::string digest;
  bool same_content = false;
  if (candidate && SameFile(opened, now)) {
    if (const RegistryText* written = candidate->text()) {
      same_content = bytes->view() == written->text;
    } else {
      digest = SHA256(bytes->view());
      same_content = digest == candidate_digest;
    }
  }
  if (same_content) {
    if (!racy) {
      MutexLock lock(mu_);
      if (kept_.snapshot == candidate) kept_.racy = false;
    }
    return candidate;
  }
  candidate.reset();
  // Only a snapshot that may have to be told apart from a later write by
  // its content needs the digest.
  if (racy && digest.empty()) digest = SHA256(bytes->view());
  const auto parse_start = std::chrono::steady_clock::now();
  Result<Store> store = Store::FromText(path_, bytes->view());
  metrics::RegistryLoadSeconds().Observe(metrics::SecondsSince(parse_start));
  if (!store) return Fail(store.error());
  auto snapshot = std::make_shared<const RegistrySnapshot>(std::move(*store));
  MutexLock lock(mu_);
  kept_ = Kept{snapshot, opened, std::move(digest), racy};
  return snapshot;
}

}  // namespace brenlow
