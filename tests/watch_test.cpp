// Change notices of the registry: every save by Update in this process, and,
// through the directory watch, every change anyone makes to the file, each
// seen by the listeners of its path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "registry/store.h"
#include "registry/registry.h"
#include "registry/watch.h"
#include "test_files.h"

namespace brenlow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WriteFile;

const char kRegistry[] = "nodes:\n  - id: node-1\n    name: one\n    status: pending\n";

// Counts the notices of one registry while it lives.
class Notices {
 public:
  explicit Notices(Registry& registry)
      : subscription_(registry.Subscribe([this] {
          std::lock_guard<std::mutex> lock(mu_);
          ++count_;
          more_.notify_all();
        })) {}

  int count() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }
  // True once more than `seen` notices have come; false when none comes
  // for far longer than the watch ever takes.
  bool After(int seen) {
    std::unique_lock<std::mutex> lock(mu_);
    return more_.wait_for(lock, 10s, [&] { return count_ > seen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable more_;
  int count_ = 0;  // guarded by mu_
  RegistrySubscription subscription_;
};

// A notice comes while Update is still saving, before it returns, so a
// listener that reads the registry then finds the change there.
TEST(RegistryChangesTest, UpdateNotifiesOfEverySaveBeforeItReturns) {
  const std::string dir = testing::MakeTempDir("brenlow-watch");
  const std::string path = dir + "/nodes.yaml";
  Registry registry(path);
  Registry other(dir + "/other.yaml");
  Notices notices(registry);
  Notices elsewhere(other);

  auto added = registry.Update([](Store& s) -> Result<std::string> {
    Node one;
    one.Name = "one";
    Result<Node*> n = s.Add(std::move(one));
    if (!n) return Fail(n.error());
    return (*n)->ID;
  });
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(notices.count(), 1);
  const std::string id = *added;
  auto decide = [&](auto step) {
    return [&, step](Store& s) -> Status {
      Result<Node*> n = (s.*step)(id);
      if (!n) return Fail(n.error());
      return {};
    };
  };

  struct Case {
    std::string name;
    std::function<Status(Store&)> change;
    int notices;  // after it, counted from the start
  } cases[] = {
      {"approve", decide(&Store::Approve), 2},
      {"refused change saves nothing", decide(&Store::Deny), 2},
      {"remove", [&](Store& s) { return s.Remove(id); }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)registry.Update(c.change);
    EXPECT_EQ(notices.count(), c.notices);
  }
  EXPECT_EQ(elsewhere.count(), 0);
  fs::remove_all(dir);
}

TEST(RegistryWatchTest, SeesEveryChangeOthersMakeToTheFile) {
  const std::string dir = testing::MakeTempDir("brenlow-watch");
  const std::string path = dir + "/nodes.yaml";
  WriteFile(path, kRegistry);
  Registry registry(path);
  Notices notices(registry);
  Status watch = registry.Watch();
  ASSERT_TRUE(watch.has_value()) << watch.error().message();

  struct Case {
    std::string name;
    std::function<void()> change;
  } cases[] = {
      // As a nodes command saves: a new file renamed over the old one.
      {"replaced by rename",
       [&] {
         WriteFile(dir + "/.nodes.yaml.tmp", kRegistry);
         ASSERT_EQ(std::rename((dir + "/.nodes.yaml.tmp").c_str(), path.c_str()), 0);
       }},
      {"written in place", [&] { WriteFile(path, std::string(kRegistry) + "\n"); }},
      {"mode changed", [&] { ASSERT_EQ(::chmod(path.c_str(), 0600), 0); }},
      {"renamed away", [&] { fs::rename(path, dir + "/nodes.yaml.bak"); }},
      {"created", [&] { WriteFile(path, kRegistry); }},
      {"removed", [&] { fs::remove(path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int seen = notices.count();
    c.change();
    EXPECT_TRUE(notices.After(seen));
  }

  // Other files of the directory are none of the registry's business. A
  // notice for them would come as soon as one for the registry does.
  const int seen = notices.count();
  WriteFile(dir + "/config.yaml", "server: {}\n");
  WriteFile(dir + "/.nodes.yaml.tmp", kRegistry);
  fs::remove(dir + "/.nodes.yaml.tmp");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(notices.count(), seen);

  // Once the watch is gone, so are its notices.
  registry.StopWatch();
  WriteFile(path, kRegistry);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(notices.count(), seen);
  fs::remove_all(dir);
}

TEST(RegistryWatchTest, FollowsTheDirectoryBackAfterItWent) {
  const std::string parent = testing::MakeTempDir("brenlow-watch");
  const std::string dir = parent + "/data";
  const std::string path = dir + "/nodes.yaml";
  fs::create_directory(dir);
  WriteFile(path, kRegistry);
  Registry registry(path);
  Notices notices(registry);
  Status watch = registry.Watch();
  ASSERT_TRUE(watch.has_value()) << watch.error().message();

  int seen = notices.count();
  fs::rename(dir, parent + "/data.old");
  ASSERT_TRUE(notices.After(seen));
  // Changes in the directory that went are no longer the registry's.
  seen = notices.count();
  fs::create_directory(dir);
  WriteFile(path, kRegistry);
  ASSERT_TRUE(notices.After(seen));
  // From the directory now at the path, as from the first.
  std::this_thread::sleep_for(500ms);
  seen = notices.count();
  WriteFile(path, std::string(kRegistry) + "\n");
  EXPECT_TRUE(notices.After(seen));
  fs::remove_all(parent);
}

TEST(RegistryWatchTest, StartFailsWithoutTheDirectory) {
  const std::string parent = testing::MakeTempDir("brenlow-watch");
  Registry registry(parent + "/missing/nodes.yaml");
  Status watch = registry.Watch();
  ASSERT_FALSE(watch.has_value());
  EXPECT_EQ(watch.error().message(), "watching registry: inotify_add_watch " + parent +
                                         "/missing: no such file or directory");
  fs::remove_all(parent);
}

}  // namespace
}  // namespace brenlow
