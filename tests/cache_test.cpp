// The registry cache must never hand out a registry the file no longer
// holds, whatever changed the file and however little stat shows of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "registry/cache.h"
#include "registry/registry.h"
#include "test_files.h"

namespace brenlow {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;

// Registry text naming two records, in the form a hand edit would leave.
std::string TwoRecords(std::string_view first, std::string_view second) {
  return "nodes:\n  - id: node-1\n    name: " + std::string(first) +
         "\n    status: pending\n  - id: node-2\n    name: " + std::string(second) +
         "\n    status: approved\n";
}

// "name,name" of the registry read, or "error: <message>".
std::string Seen(const Result<std::shared_ptr<const RegistrySnapshot>>& got) {
  if (!got) return "error: " + got.error().message();
  std::string out;
  for (const Node& n : (*got)->store().List()) out += (out.empty() ? "" : ",") + n.Name;
  return out;
}
std::string Seen(const RegistryCache& cache) { return Seen(cache.Get()); }
std::string Seen(const Registry& registry) { return Seen(registry.Read()); }

// Rewrites the file through its own inode, keeping its size, then puts the
// modification time back: only the change time (or the content) tells.
void RewriteInPlaceKeepingTimes(const std::string& path, const std::string& text) {
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_ino, before.st_ino);
}

struct Change {
  std::string label;
  std::function<void(const std::string& path)> apply;
  std::string seen;  // what the next Get must show
};

std::vector<Change> Changes() {
  return {
      {"unchanged", [](const std::string&) {}, "alpha,bravo"},
      {"rewritten in place, same size, mtime put back",
       [](const std::string& p) { RewriteInPlaceKeepingTimes(p, TwoRecords("delta", "bravo")); },
       "delta,bravo"},
      {"replaced by rename",
       [](const std::string& p) {
         WriteFile(p + ".new", TwoRecords("alpha", "echo"));
         fs::rename(p + ".new", p);
       },
       "alpha,echo"},
      {"truncated", [](const std::string& p) { fs::resize_file(p, 0); }, ""},
      {"deleted", [](const std::string& p) { fs::remove(p); }, ""},
      {"a directory in its place",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       "error: reading nodes file: read "},
      {"no longer parses", [](const std::string& p) { WriteFile(p, "nodes: [unclosed\n"); },
       "error: parsing nodes file: "},
  };
}

// Each change is made to a registry the cache has just read (its change
// time too recent to vouch for it) and to one it read over the racy window
// ago (stat alone decides).
TEST(RegistryCacheTest, EveryChangeToTheFileIsSeenByTheNextGet) {
  const std::string dir = testing::MakeTempDir("brenlow-cache");
  for (const bool aged : {false, true}) {
    const std::vector<Change> changes = Changes();
    std::vector<std::unique_ptr<RegistryCache>> caches;
    for (size_t i = 0; i < changes.size(); ++i) {
      const std::string path =
          dir + "/" + (aged ? "aged-" : "fresh-") + std::to_string(i) + ".yaml";
      WriteFile(path, TwoRecords("alpha", "bravo"));
      caches.push_back(std::make_unique<RegistryCache>(path));
      ASSERT_EQ(Seen(*caches.back()), "alpha,bravo");
    }
    if (aged) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2100));
      // Read again now that the files are old enough for stat to vouch.
      for (const auto& c : caches) ASSERT_EQ(Seen(*c), "alpha,bravo");
    }
    for (size_t i = 0; i < changes.size(); ++i) {
      SCOPED_TRACE(std::string(aged ? "read long ago: " : "just read: ") + changes[i].label);
      const RegistryCache& cache = *caches[i];
      auto before = cache.Get();
      ASSERT_TRUE(before.has_value());
      changes[i].apply(cache.path());
      const std::string seen = Seen(cache);
      if (changes[i].seen.starts_with("error: ")) {
        EXPECT_TRUE(seen.starts_with(changes[i].seen)) << seen;
      } else {
        EXPECT_EQ(seen, changes[i].seen);
      }
      if (changes[i].label == "unchanged") {
        auto again = cache.Get();
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->get(), before->get()) << "an unchanged file is not read again";
      }
      // A dashboard asks "changed since this version?": every change must
      // answer yes.
      if (auto after = cache.Get(); after) {
        if (changes[i].label == "unchanged") {
          EXPECT_EQ((*after)->version(), (*before)->version());
        } else {
          EXPECT_NE((*after)->version(), (*before)->version());
        }
      }
    }
  }
  fs::remove_all(dir);
}

// A registry that is not there yet (a fresh installation) keeps one version
// while it stays away, so a page waiting on it is not woken for nothing;
// versions of two registries never meet.
TEST(RegistryCacheTest, AMissingFileHoldsItsVersionStill) {
  const std::string dir = testing::MakeTempDir("brenlow-cache");
  const std::string path = dir + "/nodes.yaml";
  RegistryCache cache(path);
  auto version = [&](const RegistryCache& c) {
    auto got = c.Get();
    EXPECT_TRUE(got.has_value());
    return got ? (*got)->version() : "";
  };
  const std::string absent = version(cache);
  EXPECT_EQ(version(cache), absent);
  EXPECT_EQ(version(cache), absent);
  RegistryCache other(dir + "/other.yaml");
  EXPECT_NE(version(other), absent);

  WriteFile(path, TwoRecords("alpha", "bravo"));
  const std::string present = version(cache);
  EXPECT_NE(present, absent);
  fs::remove(path);
  EXPECT_NE(version(cache), present);
  fs::remove_all(dir);
}

// A file that failed to parse is not kept: once mended, the mended
// registry is seen, even with the failed text's size and times.
TEST(RegistryCacheTest, AFileThatFailsToParseIsNeverKept) {
  const std::string dir = testing::MakeTempDir("brenlow-cache");
  const std::string path = dir + "/nodes.yaml";
  const std::string good = TwoRecords("alpha", "bravo");
  std::string bad = good;
  bad[0] = '[';
  WriteFile(path, bad);
  RegistryCache cache(path);
  EXPECT_TRUE(Seen(cache).starts_with("error: parsing nodes file: "));
  RewriteInPlaceKeepingTimes(path, good);
  EXPECT_EQ(Seen(cache), "alpha,bravo");
  fs::remove_all(dir);
}

// Update hands the registry it saved to its Registry's cache, so the next
// read need not parse it; a write by someone else right after the save (same
// size, times put back) is still seen.
TEST(RegistryCacheTest, ARegistrySavedByUpdateIsKeptAndStillVerified) {
  const std::string dir = testing::MakeTempDir("brenlow-cache");
  const std::string path = dir + "/nodes.yaml";
  Registry registry(path);
  for (std::string name : {"alpha", "bravo"}) {
    auto added = registry.Update([&](Store& s) -> Status {
      Node n;
      n.Name = name;
      if (auto r = s.Add(n); !r) return Fail(r.error());
      return {};
    });
    ASSERT_TRUE(added.has_value()) << added.error().error.message();
  }
  EXPECT_EQ(Seen(registry), "alpha,bravo");
  std::string text = testing::ReadFile(path);
  text.replace(text.find("alpha"), 5, "delta");
  RewriteInPlaceKeepingTimes(path, text);
  EXPECT_EQ(Seen(registry), "delta,bravo");
  fs::remove_all(dir);
}

// Values derived from one snapshot are made once and belong to it alone.
TEST(RegistryCacheTest, DerivedValuesFollowTheSnapshot) {
  const std::string dir = testing::MakeTempDir("brenlow-cache");
  const std::string path = dir + "/nodes.yaml";
  WriteFile(path, TwoRecords("alpha", "bravo"));
  RegistryCache cache(path);
  static const SnapshotKey<std::string> kName{"first name"};
  int made = 0;
  auto count = [&](const Store& s) {
    ++made;
    return s.List().front().Name;
  };
  auto first = cache.Get();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*(*first)->Derived(kName, count), "alpha");
  EXPECT_EQ(*(*cache.Get())->Derived(kName, count), "alpha");
  EXPECT_EQ(made, 1);
  RewriteInPlaceKeepingTimes(path, TwoRecords("delta", "bravo"));
  EXPECT_EQ(*(*cache.Get())->Derived(kName, count), "delta");
  EXPECT_EQ(made, 2);
  // The earlier snapshot keeps what it was made from.
  EXPECT_EQ(*(*first)->Derived(kName, count), "alpha");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brenlow
