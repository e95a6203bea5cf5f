/*
 * Tests for the node registry: the verification code of a token, the audit trail's
 * one-JSON-object-per-line writer and reader, Store loading and saving its YAML file, the record
 * operations on a Store, and Registry::Update, which loads, changes and saves in one call and
 * groups calls that meet into a single save. Store tests work on in-memory stores or files in
 * temporary directories, and compare the exact bytes and modes on disk. RunTogether holds an
 * exclusive flock on the registry's directory so that Update calls queue up in a known order, then
 * releases them all at once. Some tests change process-wide state (umask, TZ, a tmpfs mount).
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "json/json.h"
#include "registry/audit.h"
#include "registry/registry.h"
#include "registry/store.h"
#include "registry/verification.h"
#include "test_files.h"
#include "util/fd.h"

namespace brenlow {
namespace {

using testing::ReadFile;
using testing::WriteFile;

std::string TempDir() { return testing::MakeTempDir("brenlow-store"); }

namespace fs = std::filesystem;

// Keeps only the permission, setuid, setgid and sticky bits, so results compare directly with 0644
// and the like; a failed stat gives 0, which matches none of the modes the tests expect.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// ID, Token and the times stay unset; the default status "pending" is the only one Approve and
// Deny accept.
Node MakeNode(std::string name, std::string status = "pending") {
  Node n;
  n.Name = std::move(name);
  n.Status = std::move(status);
  return n;
}

// A registry of records with fixed IDs, as a file edited by hand would have.
Store MakeStore(std::initializer_list<std::pair<std::string, std::string>> id_status) {
  // The path is never loaded or saved, so such stores live in memory only; names follow
  // "name-<id>", which FailuresCarryTheirKind relies on to collide with a pending record.
  Store s("/nonexistent/nodes.yaml");
  for (const auto& [id, status] : id_status) {
    Node n = MakeNode("name-" + id, status);
    n.ID = id;
    s.Nodes.push_back(n);
  }
  return s;
}

// The written form Save produces: list items indented four spaces, fields at six in a fixed order,
// an empty hostname quoted, and times kept with their own fraction digits and offsets. The
// round-trip test expects these exact bytes back, and the second record is already approved and
// carries approved_at and last_seen.
const char kExample[] =
    "nodes:\n"
    "    - id: node-3fa91c07\n"
    "      name: body-001\n"
    "      hostname: body-001\n"
    "      ip: 10.0.1.10\n"
    "      district: north\n"
    "      venue: hall-a\n"
    "      gpu: RTX 5090\n"
    "      os: Ubuntu 24.04\n"
    "      status: pending\n"
    "      token: 0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0\n"
    "      created_at: 2026-02-11T14:03:27.518204331+01:00\n"
    "    - id: node-b80e4d52\n"
    "      name: body-002\n"
    "      hostname: \"\"\n"
    "      ip: 10.0.1.11\n"
    "      district: north\n"
    "      venue: hall-b\n"
    "      gpu: ANGLE (NVIDIA, NVIDIA GeForce RTX 5090 Direct3D11 vs_5_0 ps_5_0, D3D11)\n"
    "      os: Windows 10/11\n"
    "      status: approved\n"
    "      token: 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n"
    "      created_at: 2026-02-10T09:12:05.1003+01:00\n"
    "      approved_at: 2026-02-10T09:40:51.93017245+01:00\n"
    "      last_seen: 2026-02-12T08:00:00.5-03:00\n";

// Codes computed independently of this code base (SHA-256, first five
// bytes, Crockford's base32).
TEST(VerificationCodeTest, FirstFortyBitsOfTheTokensDigestInCrockfordBase32) {
  struct Case {
    std::string token;
    std::string code;
  };
  // The cases include an empty token and tokens that are not hex; every code has the shape of two
  // groups of four characters joined by a hyphen.
  const std::vector<Case> cases = {
      {"", "WERC-8GMR"},
      {std::string(64, 'a'), "ZZG5-9ZKT"},
      {"0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f", "E59F-K5CA"},
      {"abc", "Q9W1-DFWF"},
      {"111de97f0b4d5926be1ad16c51231b12c49912291593323b3652dd343c0b82bb", "2HPS-ZRRC"},
  };
  for (const Case& c : cases) {
    // Names the failing token in the test output, since one loop covers every case.
    SCOPED_TRACE(c.token);
    EXPECT_EQ(VerificationCode(c.token), c.code);
  }
}

// Readers of the trail take what they can: rotation truncates the file
// under a writer, and a crash can cut its last line.
TEST(AuditTest, ReadsEveryWholeLineAndSkipsTheRest) {
  const std::string dir = testing::MakeTempDir("brenlow-audit");
  const std::string path = dir + "/audit.log";
  // A trail that does not exist reads as an empty list, not as an error.
  ASSERT_TRUE(ReadAudit(path).value().empty()) << "a missing trail is an empty one";
  AuditEntry e;
  // The offset 3600 s puts the civil time at +01:00, so 20:01:02 local is 19:01:02 UTC; the line
  // shows milliseconds only, and 345678901 ns becomes .345, not .346, so the fraction is cut, not
  // rounded.
  e.time = FromCivil(2026, 12, 14, 20, 1, 2, 345678901, 3600);
  e.action = "approve";
  e.node = "node-0a1b2c3d";
  // A quote and a newline in the name must come out escaped, or the entry would break across two
  // lines.
  e.name = "na\"me\n";
  e.actor = {"web", "2001:db8::1"};
  EXPECT_EQ(
      AuditLine(e),
      "{\"time\":\"2026-12-14T19:01:02.345Z\",\"action\":\"approve\",\"node\":\"node-0a1b2c3d\","
      "\"name\":\"na\\\"me\\n\",\"actor\":\"web\",\"remote\":\"2001:db8::1\"}\n");
  // Two entries in one append, so the file starts with two whole lines.
  ASSERT_TRUE(AppendAudit(path, {e, e}).has_value());
  struct Case {
    std::string what;
    std::string appended;
    size_t entries;
  };
  // The cases build on each other: each appended text stays for the next case, so the last case
  // reads two good lines, the damage, then one more good line, three in all.
  const std::vector<Case> cases = {
      {"whole lines", "", 2},
      {"a cut last line", AuditLine(e).substr(0, 40), 2},
      {"an empty line and a line that is not an entry", "\n[1,2]\n{\"time\":\"x\"}\n", 2},
      {"a whole line after the damage", AuditLine(e), 3},
  };
  std::string text = ReadFile(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    text += c.appended;
    WriteFile(path, text);
    Result<std::vector<AuditEntry>> read = ReadAudit(path);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    ASSERT_EQ(read->size(), c.entries);
    // The last entry read must still be a good one after damage; its time comes back at the
    // millisecond precision the line holds.
    EXPECT_EQ(read->back().name, e.name);
    EXPECT_EQ(read->back().actor.remote, e.actor.remote);
    EXPECT_EQ(FormatRFC3339Nano(read->back().time), "2026-12-14T19:01:02.345Z");
    // Every entry is for e.node, so filtering by it keeps all of them; the next check shows the
    // filter wants the whole ID, not a prefix.
    EXPECT_EQ(ReadAudit(path, e.node).value().size(), c.entries);
    EXPECT_EQ(ReadAudit(path, "node-0a1b2c3").value().size(), 0u) << "a prefix of the ID";
  }
}

// NEL, U+2028, U+2029 and C1 end lines for some readers of the file: the
// trail writes them escaped, and reads lines written before it did alike.
TEST(AuditTest, LineBreaksOtherThanLineFeedAreWrittenEscaped) {
  const std::string dir = testing::MakeTempDir("brenlow-audit");
  const std::string path = dir + "/audit.log";
  AuditEntry e;
  e.time = FromCivil(2026, 12, 14, 20, 1, 2, 0, 0);
  e.action = "enroll";
  // The ID itself holds a U+2028, so both the ID field and the filter on it must deal with the
  // escaped form.
  e.node = "node-\xE2\x80\xA8x";
  // Beside the characters named above, the name holds other multi-byte sequences that the expected
  // line keeps raw: only line-breaking characters and C1 controls are escaped.
  e.name =
      "a\xC2\x85"
      "b\xE2\x80\xA9"
      "c\xC2\x9B[2J \xE2\x80\xAE caf\xC3\xA9";
  e.actor = {"node", "10.0.0.1"};
  const std::string line = AuditLine(e);
  EXPECT_EQ(
      line,
      "{\"time\":\"2026-12-14T20:01:02.000Z\",\"action\":\"enroll\",\"node\":\"node-\\u2028x\","
      "\"name\":\"a\\u0085b\\u2029c\\u009b[2J \xE2\x80\xAE caf\xC3\xA9\",\"actor\":\"node\","
      "\"remote\":\"10.0.0.1\"}\n");
  // What the trail wrote before: the same value with the characters raw.
  const std::string old_line =
      boost::json::serialize(boost::json::parse(line.substr(0, line.size() - 1))) + "\n";
  // Confirms that the serializer really wrote U+2028 raw, so the file truly holds one line in the
  // old form.
  ASSERT_NE(old_line.find("\xE2\x80\xA8"), std::string::npos);
  // Old form first, new form second; both must decode to the same fields.
  WriteFile(path, old_line + line);
  Result<std::vector<AuditEntry>> read = ReadAudit(path);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_EQ(read->size(), 2u);
  for (const AuditEntry& got : *read) {
    EXPECT_EQ(got.node, e.node);
    EXPECT_EQ(got.name, e.name);
    EXPECT_EQ(got.actor.remote, e.actor.remote);
  }
  // The filter must find the ID whether the line wrote it raw or escaped.
  EXPECT_EQ(ReadAudit(path, e.node).value().size(), 2u) << "both forms of the ID are found";
  std::filesystem::remove_all(dir);
}

TEST(StoreTest, MissingFileIsAnEmptyRegistryAndFirstSaveCreatesIt) {
  const std::string dir = TempDir();
  const std::string path = dir + "/data/sub/nodes.yaml";
  // A fixed umask makes the expected modes 0755 for created directories and 0644 for the file; the
  // old mask is put back at the end.
  const mode_t old_mask = umask(022);
  Result<Store> s = Store::Load(path);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_TRUE(s->List().empty());
  EXPECT_EQ(s->Path(), path);
  EXPECT_FALSE(fs::exists(dir + "/data"));  // loading creates nothing

  ASSERT_TRUE(s->Save().has_value());
  // An empty registry is written as an explicit empty list.
  EXPECT_EQ(ReadFile(path), "nodes: []\n");
  EXPECT_EQ(ModeOf(dir + "/data"), 0755u);
  EXPECT_EQ(ModeOf(dir + "/data/sub"), 0755u);
  EXPECT_EQ(ModeOf(path), 0644u);
  // Nothing but the registry is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/data/sub"), fs::directory_iterator{}), 1);
  umask(old_mask);
}

TEST(StoreTest, EmptyFormsLoadAsEmpty) {
  const std::string dir = TempDir();
  // Empty text, only blank lines or comments, an empty or null "nodes", and a document whose only
  // key is some other one all load as a registry with no records.
  for (std::string text : {"", "\n\n", "# only a comment\n\n# another\n", "nodes: []\n", "nodes:\n",
                           "nodes: ~\n", "other: 1\n"}) {
    SCOPED_TRACE(text);
    WriteFile(dir + "/nodes.yaml", text);
    Result<Store> s = Store::Load(dir + "/nodes.yaml");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_TRUE(s->List().empty());
  }
}

TEST(StoreTest, LoadThenSaveKeepsTheWrittenFormByteForByte) {
  const std::string dir = TempDir();
  const std::string path = dir + "/nodes.yaml";
  WriteFile(path, kExample);
  Result<Store> s = Store::Load(path);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_EQ(s->List().size(), 2u);
  // The quoted empty hostname loads as an empty string, not as a missing value.
  EXPECT_EQ(s->List()[1].Hostname, "");
  ASSERT_TRUE(s->Save().has_value());
  EXPECT_EQ(ReadFile(path), kExample);
}

TEST(StoreTest, LastSeenSurvivesAChangeToAnotherRecordAndUnknownKeysDoNot) {
  const std::string dir = TempDir();
  const std::string path = dir + "/nodes.yaml";
  std::string text = kExample;
  // Puts an unknown key into the second record just before its created_at line.
  text.insert(text.find("      created_at: 2026-02-10"), "      extra: dropped\n");
  WriteFile(path, text);
  Store s = Store::Load(path).value();
  // Only the first record changes; the second record's last_seen must still be written, while its
  // unknown key is lost on save.
  ASSERT_TRUE(s.Approve("node-3fa91c07").has_value());
  ASSERT_TRUE(s.Save().has_value());
  const std::string saved = ReadFile(path);
  EXPECT_NE(saved.find("      last_seen: 2026-02-12T08:00:00.5-03:00\n"), std::string::npos);
  EXPECT_EQ(saved.find("extra"), std::string::npos);
}

TEST(StoreTest, TimesReadInOtherFormsAreWrittenInTheCanonicalForm) {
  const std::string dir = TempDir();
  const std::string path = dir + "/nodes.yaml";
  // The input uses two-space indentation, a date-only time and a record with no created_at at all.
  WriteFile(path, "nodes:\n  - id: a\n    created_at: 2026-02-11\n  - id: b\n");
  Store s = Store::Load(path).value();
  ASSERT_TRUE(s.Save().has_value());
  const std::string saved = ReadFile(path);
  // The date alone becomes midnight UTC, and the output uses the four/six-space layout whatever
  // the input's indentation was.
  EXPECT_NE(saved.find("      created_at: 2026-02-11T00:00:00Z\n    - id: b\n"), std::string::npos);
  // A missing created_at is the zero time, written as year 1 in UTC.
  EXPECT_TRUE(saved.ends_with("      created_at: 0001-01-01T00:00:00Z\n"));
}

TEST(StoreTest, SaveKeepsTheModeOfAnExistingFile) {
  const std::string dir = TempDir();
  const std::string path = dir + "/nodes.yaml";
  WriteFile(path, "nodes: []\n");
  // The save must carry this mode over to the file it writes in place of the old one.
  chmod(path.c_str(), 0600);
  Store s = Store::Load(path).value();
  s.Nodes.push_back(MakeNode("x"));
  ASSERT_TRUE(s.Save().has_value());
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(StoreTest, SaveRemovesTemporariesLeftByInterruptedSaves) {
  const std::string dir = TempDir();
  const std::string stale = dir + "/.nodes.yaml.tmp-0123456789ab";
  const std::string recent = dir + "/.nodes.yaml.tmp-ba9876543210";
  const std::string other = dir + "/.other.yaml.tmp-0123456789ab";
  for (const std::string& p : {stale, recent, other}) WriteFile(p, "nodes: []\n");
  // Sets both access and modification time an hour back for the stale file and the other
  // registry's file.
  const struct timespec hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, stale.c_str(), hour_ago, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), hour_ago, 0), 0);
  // Built directly rather than loaded, so Save writes an empty registry and its cleanup runs over
  // the three files.
  Store s(dir + "/nodes.yaml");
  ASSERT_TRUE(s.Save().has_value());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(recent));  // a save in progress elsewhere keeps its file
  // Even when old, a temporary of another file name is never touched.
  EXPECT_TRUE(fs::exists(other));
}

TEST(StoreTest, SaveThroughASymlinkUpdatesItsTarget) {
  const std::string dir = TempDir();
  fs::create_directory(dir + "/real");
  WriteFile(dir + "/real/nodes.yaml", "nodes: []\n");
  // The link target is relative, resolved against dir.
  fs::create_symlink("real/nodes.yaml", dir + "/nodes.yaml");
  Store s = Store::Load(dir + "/nodes.yaml").value();
  s.Nodes.push_back(MakeNode("x"));
  ASSERT_TRUE(s.Save().has_value());
  // The save writes through to the target; the link itself is not replaced by a regular file.
  EXPECT_TRUE(fs::is_symlink(dir + "/nodes.yaml"));
  EXPECT_NE(ReadFile(dir + "/real/nodes.yaml").find("name: x"), std::string::npos);
}

TEST(StoreTest, FailuresCarryTheirContextAndLeaveTheFileAlone) {
  const std::string dir = TempDir();
  const std::string path = dir + "/nodes.yaml";

  // The path is a directory: reading fails.
  fs::create_directory(dir + "/isdir");
  Result<Store> r = Store::Load(dir + "/isdir");
  ASSERT_FALSE(r.has_value());
  // Errors nest their context: the step, then the operation and the path, then the system's
  // reason.
  EXPECT_EQ(r.error().message(), "reading nodes file: read " + dir + "/isdir: is a directory");

  // A repeated key: parsing fails and the file is untouched.
  const std::string dup = "nodes:\n  - id: a\n    name: x\n    name: y\n";
  WriteFile(path, dup);
  r = Store::Load(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("parsing nodes file: ")) << r.error().message();
  EXPECT_NE(r.error().message().find("line 4"), std::string::npos) << r.error().message();
  EXPECT_EQ(ReadFile(path), dup);

  // The directory to create is a file.
  WriteFile(dir + "/plain", "x");
  // "plain" is a regular file, so no directory can be made beneath it.
  Store blocked(dir + "/plain/sub/nodes.yaml");
  Status st = blocked.Save();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("creating directory: ")) << st.error().message();

  // The target is a directory: the write fails, no temporary file is left.
  Store onto_dir(dir + "/isdir");
  onto_dir.Nodes.push_back(MakeNode("x"));
  st = onto_dir.Save();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("writing nodes file: ")) << st.error().message();
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos);
  }

  // Text that cannot be written: the old file stays.
  WriteFile(path, kExample);
  Store bad = Store::Load(path).value();
  // A lone 0xff byte is not valid UTF-8, so turning the records into text fails before anything is
  // written.
  bad.Nodes[0].Name = "bad\xff";
  st = bad.Save();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("marshaling nodes: ")) << st.error().message();
  EXPECT_EQ(ReadFile(path), kExample);
}

TEST(OperationsTest, AddAssignsIdentityAndRefusesASecondPendingName) {
  // TZ stays UTC for the rest of the process, not only for this test.
  setenv("TZ", "UTC", 1);
  tzset();
  Store s("/nonexistent/nodes.yaml");
  // Add must replace the given ID, token and status, and keep Hostname and LastSeen as given.
  Node given = MakeNode("body-001", "approved");
  given.ID = "node-00000000";
  given.Token = "t";
  given.Hostname = "h";
  given.LastSeen = Time{};
  Result<Node*> added = s.Add(given);
  ASSERT_TRUE(added.has_value());
  // A reference into Nodes; it is used only before the next Add, which may grow the vector and
  // move the records.
  const Node& n = **added;
  // Thirteen characters: "node-" and eight lowercase hex digits; the token is 64 hex digits.
  EXPECT_EQ(n.ID.size(), 13u);
  EXPECT_TRUE(n.ID.starts_with("node-"));
  EXPECT_EQ(n.ID.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_EQ(n.Token.size(), 64u);
  EXPECT_EQ(n.Token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(n.Status, "pending");
  EXPECT_FALSE(n.CreatedAt.IsZero());
  EXPECT_TRUE(FormatRFC3339Nano(n.CreatedAt).ends_with("Z"));
  EXPECT_EQ(n.Hostname, "h");
  EXPECT_TRUE(n.LastSeen.has_value());

  // Same name while the first record is still pending: refused, and the store keeps one record.
  Result<Node*> again = s.Add(MakeNode("body-001"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "pending enrollment already exists for \"body-001\"");
  EXPECT_EQ(s.List().size(), 1u);

  ASSERT_TRUE(s.Approve(n.ID).has_value());
  // Once the first record is decided, the name may enroll again, and the new record gets a token
  // of its own.
  Result<Node*> second = s.Add(MakeNode("body-001"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(s.List().size(), 2u);
  EXPECT_EQ(s.List().back().Status, "pending");
  EXPECT_NE(s.List()[0].Token, s.List()[1].Token);
}

TEST(OperationsTest, AddReportsAFailingRandomSourceAndChangesNothing) {
  struct Case {
    int fail_on_call;
    std::string want;
  } cases[] = {{1, "generating node ID: no entropy"}, {2, "generating token: no entropy"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Store s("/nonexistent/nodes.yaml");
    int calls = 0;
    s.SetRandomSource([&](std::span<unsigned char> out) -> Status {
      if (++calls == c.fail_on_call) return Fail("no entropy", ErrorKind::kInternal);
      std::fill(out.begin(), out.end(), 0xAB);
      return {};
    });
    Result<Node*> r = s.Add(MakeNode("x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(s.List().empty());
  }
}

// A random source whose ID draws (4 bytes) follow the script, repeating its
// last entry, and count into *id_draws; ID draw number `fail` fails.
RandomSource ScriptedIDs(std::vector<std::array<unsigned char, 4>> draws, int* id_draws,
                         int fail = 0) {
  // Draws of four bytes count as ID draws; any other size, such as the token's, is filled with
  // 0x5A and not counted.
  return [draws = std::move(draws), id_draws, fail](std::span<unsigned char> out) -> Status {
    if (out.size() != 4) {
      std::fill(out.begin(), out.end(), 0x5A);
      return {};
    }
    // The count starts at 1, so the default fail of 0 never matches.
    if (++*id_draws == fail) return Fail("no entropy", ErrorKind::kInternal);
    // Draw k uses entry min(k-1, size-1): with three entries, draws four and later repeat the
    // third.
    const size_t i = std::min<size_t>(static_cast<size_t>(*id_draws) - 1, draws.size() - 1);
    std::copy(draws[i].begin(), draws[i].end(), out.begin());
    return {};
  };
}

// `taken` draws of the ID node-00000001, then `free`.
std::vector<std::array<unsigned char, 4>> TakenThen(int taken, std::array<unsigned char, 4> free) {
  // taken+1 entries, all {0,0,0,1} but the last; TakenThen(15, {0,0,0,7}) yields fifteen draws of
  // node-00000001 and then node-00000007 on draw sixteen.
  std::vector<std::array<unsigned char, 4>> draws(static_cast<size_t>(taken) + 1, {0, 0, 0, 1});
  draws.back() = free;
  return draws;
}

TEST(OperationsTest, AddDrawsAgainWhileTheIDIsTaken) {
  struct Case {
    std::string what;
    std::vector<std::array<unsigned char, 4>> draws;
    std::string want_id;
    int want_draws;
  } cases[] = {
      {"free at once", {{0, 0, 0, 9}}, "node-00000009", 1},
      {"one taken", {{0, 0, 0, 1}, {0xAB, 0xCD, 0xEF, 0x01}}, "node-abcdef01", 2},
      {"two taken", {{0, 0, 0, 2}, {0, 0, 0, 1}, {0, 0, 0, 3}}, "node-00000003", 3},
      {"taken until the last draw", TakenThen(15, {0, 0, 0, 7}), "node-00000007", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two existing records occupy node-00000001 and node-00000002, one approved, one denied.
    Store s = MakeStore({{"node-00000001", "approved"}, {"node-00000002", "denied"}});
    int id_draws = 0;
    s.SetRandomSource(ScriptedIDs(c.draws, &id_draws));
    Result<Node*> added = s.Add(MakeNode("fresh"));
    ASSERT_TRUE(added.has_value()) << added.error().message();
    EXPECT_EQ((*added)->ID, c.want_id);
    EXPECT_EQ(id_draws, c.want_draws);
    EXPECT_EQ(s.List().size(), 3u);
  }
}

TEST(OperationsTest, AddFailsWhenNoFreeIDIsDrawn) {
  struct Case {
    std::string what;
    int fail;
    std::string want;
    int want_draws;
  } cases[] = {
      {"sixteen taken", 0, "generating node ID: each of 16 draws matched an existing ID", 16},
      {"source fails on a second draw", 2, "generating node ID: no entropy", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Store s = MakeStore({{"node-00000001", "approved"}});
    int id_draws = 0;
    s.SetRandomSource(ScriptedIDs({{0, 0, 0, 1}}, &id_draws, c.fail));
    Result<Node*> added = s.Add(MakeNode("fresh"));
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().message(), c.want);
    EXPECT_EQ(added.error().kind(), ErrorKind::kInternal);
    EXPECT_EQ(id_draws, c.want_draws);
    EXPECT_EQ(s.List().size(), 1u);
  }
}

TEST(OperationsTest, LookupsAreExactAndFindTheFirstMatch) {
  // Two records share an ID and a token, so each lookup must return the earlier one; matching is
  // case-sensitive, the token is left out of its error, and the ID is quoted with escapes.
  Store s = MakeStore({{"node-3fa91c07", "pending"}, {"node-3fa91c07", "approved"}});
  s.Nodes[0].Token = "tok";
  s.Nodes[1].Token = "tok";
  EXPECT_EQ(s.GetByID("node-3fa91c07").value(), &s.Nodes[0]);
  EXPECT_EQ(s.GetByToken("tok").value(), &s.Nodes[0]);
  EXPECT_EQ(s.GetByID("NODE-3FA91C07").error().message(), "node \"NODE-3FA91C07\" not found");
  EXPECT_EQ(s.GetByToken("secret-token").error().message(), "node not found");
  EXPECT_EQ(s.GetByID("a\"b\n").error().message(), "node \"a\\\"b\\n\" not found");
}

TEST(OperationsTest, DecisionsMoveOnlyPendingRecords) {
  struct Case {
    std::string status;
    bool approve;
    std::string want_error;  // empty: succeeds
  } cases[] = {
      {"pending", true, ""},
      {"pending", false, ""},
      {"approved", true, "node \"n1\" is approved, not pending"},
      {"denied", false, "node \"n1\" is denied, not pending"},
      {"online", true, "node \"n1\" is online, not pending"},
      {"", false, "node \"n1\" is , not pending"},
      {"Pending", true, "node \"n1\" is Pending, not pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + (c.approve ? " approve" : " deny"));
    Store s = MakeStore({{"n1", c.status}});
    Result<Node*> r = c.approve ? s.Approve("n1") : s.Deny("n1");
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want_error);
      // A refused decision leaves both the status and ApprovedAt as they were.
      EXPECT_EQ(s.Nodes[0].Status, c.status);
      EXPECT_FALSE(s.Nodes[0].ApprovedAt.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)->Status, c.approve ? "approved" : "denied");
    // Approving sets ApprovedAt; denying does not.
    EXPECT_EQ((*r)->ApprovedAt.has_value(), c.approve);
  }
  Store s = MakeStore({{"n1", "pending"}});
  EXPECT_EQ(s.Approve("n2").error().message(), "node \"n2\" not found");
  EXPECT_EQ(s.Deny("n2").error().message(), "node \"n2\" not found");
}

TEST(OperationsTest, RemoveAndListPendingKeepOrder) {
  Store s = MakeStore({{"a", "pending"}, {"b", "approved"}, {"c", "pending"}, {"d", "denied"}});
  std::vector<Node> pending = s.ListPending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].ID, "a");
  EXPECT_EQ(pending[1].ID, "c");

  ASSERT_TRUE(s.Remove("b").has_value());
  // Remove takes records of any status, and the rest keep their order.
  ASSERT_TRUE(s.Remove("d").has_value());  // any status
  ASSERT_EQ(s.List().size(), 2u);
  EXPECT_EQ(s.List()[0].ID, "a");
  EXPECT_EQ(s.List()[1].ID, "c");
  EXPECT_EQ(s.Remove("b").error().message(), "node \"b\" not found");

  Store twins = MakeStore({{"x", "pending"}, {"x", "denied"}});
  // With duplicate IDs only the first record is removed.
  ASSERT_TRUE(twins.Remove("x").has_value());
  ASSERT_EQ(twins.List().size(), 1u);
  EXPECT_EQ(twins.List()[0].Status, "denied");
}

TEST(OperationsTest, ChangesReachTheFileOnlyOnSave) {
  const std::string dir = TempDir();
  const std::string path = dir + "/nodes.yaml";
  WriteFile(path, kExample);
  Store s = Store::Load(path).value();
  ASSERT_TRUE(s.Approve("node-3fa91c07").has_value());
  // Approve changes only memory: the file read again still shows the record as pending.
  EXPECT_EQ(Store::Load(path).value().List()[0].Status, "pending");
  ASSERT_TRUE(s.Save().has_value());
  Store again = Store::Load(path).value();
  EXPECT_EQ(again.List()[0].Status, "approved");
  // The approval time read back equals the one in memory, so the save writes times at full
  // precision.
  EXPECT_EQ(again.List()[0].ApprovedAt, s.List()[0].ApprovedAt);
}

// Callers choose statuses and exit paths by kind, so every failure the
// registry makes must say which kind it is, whatever its wording.
TEST(OperationsTest, FailuresCarryTheirKind) {
  const std::string dir = TempDir();
  fs::create_directory(dir + "/isdir");
  WriteFile(dir + "/garbage.yaml", "nodes: [\n");
  // The stores and files are set up so each entry below fails one way; the errors are taken when
  // the vector is built.
  Store s = MakeStore({{"node-p", "pending"}, {"node-a", "approved"}});
  struct Case {
    std::string what;
    Error error;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"second pending name", s.Add(MakeNode("name-node-p")).error(), ErrorKind::kConflict},
      {"unknown ID", s.GetByID("node-x").error(), ErrorKind::kNotFound},
      {"unknown token", s.GetByToken("t").error(), ErrorKind::kNotFound},
      {"approve unknown", s.Approve("node-x").error(), ErrorKind::kNotFound},
      {"approve decided", s.Approve("node-a").error(), ErrorKind::kInvalidState},
      {"deny decided", s.Deny("node-a").error(), ErrorKind::kInvalidState},
      {"remove unknown", s.Remove("node-x").error(), ErrorKind::kNotFound},
      {"unreadable file", Store::Load(dir + "/isdir").error(), ErrorKind::kIo},
      {"unparsable file", Store::Load(dir + "/garbage.yaml").error(), ErrorKind::kParse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.error.message());
    EXPECT_EQ(c.error.kind(), c.kind);
  }
}

TEST(UpdateTest, SavesOnlyWhatTheChangeAcceptsAndNamesTheFailedStep) {
  const std::string dir = TempDir();
  const std::string path = dir + "/nodes.yaml";
  WriteFile(path, kExample);
  Registry registry(path);

  // Accepted: the value comes back and the change is on disk.
  UpdateResult<std::string> approved = registry.Update([](Store& s) -> Result<std::string> {
    Result<Node*> n = s.Approve("node-3fa91c07");
    // Passes the store's own error on, so Update reports it unchanged at the change step.
    if (!n) return Fail(n.error());
    return (*n)->Name;
  });
  ASSERT_TRUE(approved.has_value()) << approved.error().error.message();
  EXPECT_EQ(*approved, "body-001");
  // Read straight from the file, not through the registry, to show the change was saved.
  EXPECT_EQ(Store::Load(path)->Nodes[0].Status, "approved");

  // Refused: the change's own error, and nothing written.
  const std::string before = ReadFile(path);
  UpdateResult<void> refused =
      registry.Update([](Store& s) -> Status { return s.Remove("node-x"); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().step, UpdateStep::kChange);
  EXPECT_EQ(refused.error().error.message(), "node \"node-x\" not found");
  // A refused change must not rewrite the file, not even with the same content.
  EXPECT_EQ(ReadFile(path), before);

  // Unreadable and unwritable registries fail at their step; the change
  // never runs on a registry that did not load.
  bool ran = false;
  fs::create_directory(dir + "/isdir");
  // The path is a directory, so loading fails and the change is never called.
  Registry directory(dir + "/isdir");
  UpdateResult<void> unreadable = directory.Update([&](Store&) -> Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().step, UpdateStep::kLoad);
  EXPECT_FALSE(ran);

  UpdateResult<void> unwritable = registry.Update([](Store& s) -> Status {
    // The change itself succeeds; its invalid UTF-8 makes the save fail, and the file stays as it
    // was.
    s.Nodes[0].Name = "bad\xff";
    return {};
  });
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error().step, UpdateStep::kSave);
  EXPECT_TRUE(unwritable.error().error.message().starts_with("marshaling nodes: "));
  EXPECT_EQ(ReadFile(path), before);
}

// ---- Changes saved together ----------------------------------------------

using Change = std::function<Result<std::string>(Store&)>;

Change Enroll(std::string name) {
  // Returns the new record's name, which RunTogether then looks for in the file on disk.
  return [name](Store& s) -> Result<std::string> {
    Result<Node*> n = s.Add(MakeNode(name));
    if (!n) return Fail(n.error());
    return (*n)->Name;
  };
}

Change Approve(std::string id) {
  return [id](Store& s) -> Result<std::string> {
    Result<Node*> n = s.Approve(id);
    if (!n) return Fail(n.error());
    return (*n)->Name;
  };
}

Change Throw() {
  // An exception that leaves the change rather than an error result.
  return [](Store&) -> Result<std::string> { throw std::runtime_error("boom"); };
}

const char* StepName(UpdateStep step) {
  switch (step) {
    case UpdateStep::kLoad:
      return "load";
    case UpdateStep::kChange:
      return "change";
    case UpdateStep::kSave:
      return "save";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

// Waits until `n` calls of Update are under way on `registry`. The bound
// only turns a call that never arrives into a failure instead of a hang.
bool WaitForWaiting(const Registry& registry, uint64_t n) {
  // Polls every millisecond for at most ten seconds.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (registry.CommitStats().waiting < n) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Together {
  // Per change, in order: "ok: <value>", "<step>: <message>" or
  // "threw: <what>". A value is reported only if the registry on disk
  // already held it when Update returned.
  std::vector<std::string> outcomes;
  // Both counts are differences of CommitStats taken before and after the run.
  uint64_t saves = 0;    // saves Update made meanwhile
  uint64_t changes = 0;  // changes they carried
};

// Runs each change through Update on a thread of its own, all arriving while
// the registry's directory is locked as a nodes command would lock it, one
// after another in the given order; then lets them go.
Together RunTogether(const std::string& path, const std::vector<Change>& changes) {
  // A Registry of its own for each run; the counts it had before are subtracted at the end.
  Registry registry(path);
  const CommitCounts before = registry.CommitStats();
  Together out;
  out.outcomes.resize(changes.size());
  // Locking the registry's directory holds back every Update until the lock is released.
  Fd dir(open(fs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // EXPECT rather than ASSERT, so that a lock failure does not leave started threads unjoined.
  EXPECT_EQ(flock(dir.get(), LOCK_EX), 0) << std::strerror(errno);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < changes.size(); ++i) {
    callers.emplace_back([&, i] {
      // Each thread writes only its own slot, sized beforehand, so the outcomes need no lock.
      std::string& outcome = out.outcomes[i];
      try {
        UpdateResult<std::string> r = registry.Update(changes[i]);
        if (!r) {
          outcome = std::string(StepName(r.error().step)) + ": " + r.error().error.message();
          return;
        }
        // Loaded after Update has returned: a value counts as ok only if a record of that name is
        // already in the file.
        Result<Store> now = Store::Load(path);
        const bool stored = now && std::any_of(now->Nodes.begin(), now->Nodes.end(),
                                               [&](const Node& n) { return n.Name == *r; });
        outcome = (stored ? "ok: " : "ok, yet not on disk: ") + *r;
      } catch (const std::exception& e) {
        outcome = std::string("threw: ") + e.what();
      }
    });
    // The next thread starts only once this one is waiting, so arrival order follows the order of
    // the changes.
    EXPECT_TRUE(WaitForWaiting(registry, before.waiting + i + 1))
        << "call " << i << " never arrived";
  }
  // Closing the descriptor releases the lock and lets the queued calls go on together.
  dir.Close();
  for (std::thread& t : callers) t.join();
  const CommitCounts after = registry.CommitStats();
  out.saves = after.saves - before.saves;
  out.changes = after.changes - before.changes;
  return out;
}

std::vector<std::string> Names(const std::string& path) {
  std::vector<std::string> names;
  Result<Store> s = Store::Load(path);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  if (s) {
    for (const Node& n : s->Nodes) names.push_back(n.Name);
  }
  return names;
}

// 0 if stat fails; used to tell whether the file was replaced by a new one.
ino_t InodeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(GroupCommitTest, ChangesThatMeetAreSavedOnceInArrivalOrder) {
  const char kConflictX[] = "change: pending enrollment already exists for \"x\"";
  // When one change throws, the others in its batch fail at the save step with this message, and
  // the throwing call sees the exception itself.
  const char kThrown[] = "save: not saved: a change saved with it threw an exception";
  struct Case {
    std::string what;
    std::vector<Change> changes;
    std::vector<std::string> outcomes;
    std::vector<std::string> added;  // names the registry gains, in order
    uint64_t saves;
  };
  const std::vector<Case> cases = {
      {"enrollments",
       {Enroll("e1"), Enroll("e2"), Enroll("e3"), Enroll("e4"), Enroll("e5"), Enroll("e6")},
       {"ok: e1", "ok: e2", "ok: e3", "ok: e4", "ok: e5", "ok: e6"},
       {"e1", "e2", "e3", "e4", "e5", "e6"},
       1},
      {"the same pending name twice",
       {Enroll("x"), Enroll("x"), Enroll("y")},
       {"ok: x", kConflictX, "ok: y"},
       {"x", "y"},
       1},
      {"a refused change among others",
       {Enroll("a"), Approve("node-x"), Approve("node-3fa91c07"), Enroll("b")},
       {"ok: a", "change: node \"node-x\" not found", "ok: body-001", "ok: b"},
       {"a", "b"},
       1},
      {"every change refused",
       {Approve("node-x"), Approve("node-b80e4d52")},
       {"change: node \"node-x\" not found",
        "change: node \"node-b80e4d52\" is approved, not pending"},
       {},
       0},
      {"a change that throws",
       {Enroll("t1"), Throw(), Enroll("t2")},
       {kThrown, "threw: boom", kThrown},
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = TempDir() + "/nodes.yaml";
    WriteFile(path, kExample);
    const ino_t inode = InodeOf(path);

    const Together got = RunTogether(path, c.changes);
    EXPECT_EQ(got.outcomes, c.outcomes);
    EXPECT_EQ(got.saves, c.saves);
    // The one save carries every change that was not refused.
    EXPECT_EQ(got.changes, static_cast<uint64_t>(std::count_if(
                               c.outcomes.begin(), c.outcomes.end(),
                               [](const std::string& o) { return o.starts_with("ok: "); })));
    std::vector<std::string> names = {"body-001", "body-002"};
    names.insert(names.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(Names(path), names);
    // Without a save the file keeps both its bytes and its inode.
    if (c.saves == 0) {
      EXPECT_EQ(ReadFile(path), kExample);
      EXPECT_EQ(InodeOf(path), inode) << "the registry was rewritten";
    }
  }
}

TEST(GroupCommitTest, FailedLoadFailsEveryChangeOfTheBatch) {
  const std::string dir = TempDir();
  const std::string path = dir + "/nodes.yaml";
  // The registry path is a directory, so loading fails for the whole batch.
  fs::create_directory(path);
  bool ran = false;
  const Change noted = [&](Store&) -> Result<std::string> {
    ran = true;
    return std::string("ran");
  };
  const Together got = RunTogether(path, {Enroll("a"), noted, Enroll("b")});
  ASSERT_EQ(got.outcomes.size(), 3u);
  for (const std::string& o : got.outcomes) {
    SCOPED_TRACE(o);
    EXPECT_TRUE(o.starts_with("load: reading nodes file: "));
    // Every call of the batch gets the same load error.
    EXPECT_EQ(o, got.outcomes[0]);
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(got.saves, 0u);
  // Nothing was written into the directory standing in for the file.
  EXPECT_TRUE(fs::is_empty(path));
}

// Unmounts a mount point (lazily) when the scope ends.
struct Unmount {
  std::string dir;
  // MNT_DETACH unmounts even while files on the mount are still in use.
  ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
};

// A save that fails for want of space fails every change it carried, with
// the same error, and leaves the registry as it was; a refused change in the
// same batch keeps its own error.
TEST(GroupCommitTest, FailedSaveFailsEveryChangeItCarried) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string mnt = TempDir() + "/mnt";
  fs::create_directory(mnt);
  // A 64 KiB tmpfs is small enough to fill quickly with the loop below.
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  Unmount unmount{mnt};
  const std::string path = mnt + "/nodes.yaml";
  WriteFile(path, kExample);
  {
    Fd fill(open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_GE(fill.get(), 0);
    const std::string page(4096, 'x');
    // Writes pages until a write fails; the check after it shows that the filesystem is full.
    while (write(fill.get(), page.data(), page.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
  }

  const Together got =
      RunTogether(path, {Enroll("f1"), Enroll("f2"), Approve("node-x"), Enroll("f3")});
  ASSERT_EQ(got.outcomes.size(), 4u);
  // The first call's outcome serves as the save error every other carried change must repeat.
  const std::string& failed = got.outcomes[0];
  EXPECT_TRUE(failed.starts_with("save: writing nodes file: write " + mnt + "/.nodes.yaml.tmp-"))
      << failed;
  EXPECT_TRUE(failed.ends_with("no space left on device")) << failed;
  EXPECT_EQ(got.outcomes[1], failed);
  EXPECT_EQ(got.outcomes[2], "change: node \"node-x\" not found");
  EXPECT_EQ(got.outcomes[3], failed);
  EXPECT_EQ(got.saves, 0u);
  EXPECT_EQ(ReadFile(path), kExample);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(mnt)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  // Only the filler and the old registry remain, so the failed save removed its temporary.
  EXPECT_EQ(left, (std::vector<std::string>{"filler", "nodes.yaml"}));
}

}  // namespace
}  // namespace brenlow
