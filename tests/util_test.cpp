/*
 * Checks the utility functions case by case: quoting and terminal escaping, bounded file reads,
 * timestamps, HMAC-SHA256, paths, ASCII, hex and host:port helpers, UTF-8, errors, file
 * replacement and the logger. Most tests walk a table of cases, each under a SCOPED_TRACE naming
 * its input. Filesystem tests work in a fresh MakeTempDir directory. The log tests route output to
 * a file through LogFile, and the TZ test changes the process environment and restores it before
 * returning.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "json/json.h"
#include "test_files.h"
#include "util/ascii.h"
#include "util/digest.h"
#include "util/error.h"
#include "util/file.h"
#include "util/hex.h"
#include "util/hostport.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/quote.h"
#include "util/timeval.h"
#include "util/utf8.h"

namespace brenlow {
namespace {

TEST(QuoteTest, EscapesLikeMessagesExpect) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"node-3fa91c07", R"("node-3fa91c07")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},  // printable stays
      {"soft\xC2\xADhyphen", R"("soft\u00adhyphen")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji is a printable symbol
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},       // tag character: format, not printable
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate: three invalid bytes
      {"\xC3", R"("\xc3")"},
      {"a b", R"("a b")"},
      {"\xC2\xA0", R"("\u00a0")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Only what can steer a terminal is escaped, in Quote's spelling; all other
// bytes reach the terminal as stored.
TEST(QuoteTest, EscapeControlsTouchesOnlyTerminalControls) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"body-001", "body-001"},
      {"", ""},
      {"a\"b\\c 'x' %q", "a\"b\\c 'x' %q"},
      {"a\tb", "a\tb"},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80"},
      {"\xC2\xA0\xC2\xAD\xEF\xBB\xBF", "\xC2\xA0\xC2\xAD\xEF\xBB\xBF"},
      {std::string("\0\x01\x08", 3), R"(\x00\x01\b)"},
      {"\a\b\f\n\r\v", R"(\a\b\f\n\r\v)"},
      {"\x0e\x1a\x1b\x1f\x7f", R"(\x0e\x1a\x1b\x1f\x7f)"},
      {"\x1b[2K\x1b[1A\rnode-x  ok", R"(\x1b[2K\x1b[1A\rnode-x  ok)"},
      {"\x1b]8;;http://x\x1b\\y\x1b]8;;\x07", R"(\x1b]8;;http://x\x1b\y\x1b]8;;\a)"},
      {"\xC2\x80\xC2\x85\xC2\x9B[2J\xC2\x9F", R"(\u0080\u0085\u009b[2J\u009f)"},
      {"bad\xff\xfe\xC3", "bad\xff\xfe\xC3"},            // stray bytes above 9F stay
      {"\x9b[2J\x80", R"(\x9b[2J\x80)"},                 // stray bytes 80..9F are C1
      {"\xE2\x80", "\xE2\\x80"},                         // truncated: the lead stays, 80 does not
      {"\xC0\x9B", "\xC0\\x9b"},                         // overlong pair
      {"\xE2\x82\xAC\xC3\xA9", "\xE2\x82\xAC\xC3\xA9"},  // 80..9F inside valid UTF-8
  };
  for (const Case& c : cases) {
    // Tracing Quote(c.in) keeps the raw controls of each case out of the test's own output.
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(EscapeControls(c.in), c.want);
  }
}

// The characters that reorder or break the text shown after them, each
// class at its edges, with its neighbours kept.
TEST(QuoteTest, EscapeControlsTouchesLayoutControls) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\xE2\x80\xAA", R"(\u202a)"},  // U+202A left-to-right embedding
      {"\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", R"(\u202b\u202c\u202d)"},
      {"node-\xE2\x80\xAE"
       "exe.txt",
       R"(node-\u202eexe.txt)"},  // right-to-left override
      {"\xE2\x81\xA6"
       "a\xE2\x81\xA7"
       "b\xE2\x81\xA8"
       "c\xE2\x81\xA9",
       R"(\u2066a\u2067b\u2068c\u2069)"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       R"(a\u2028b\u2029c)"},
      // Neighbours: U+2027, U+202F, U+2065, U+206A and the marks U+200E/F.
      {"\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\x8E\xE2\x80\x8F",
       "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\x8E\xE2\x80\x8F"},
      // Ordinary text of every script stays byte for byte.
      {"body-01 \xC3\xA9t\xC3\xA9 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xE6\x97\xA5\xE6\x9C\xAC "
       "\xF0\x9F\x98\x80",
       "body-01 \xC3\xA9t\xC3\xA9 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xE6\x97\xA5\xE6\x9C\xAC "
       "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(EscapeControls(c.in), c.want);
  }
}

// JSON from either writer keeps its value, with the chosen characters
// escaped and everything else as the writer made it.
TEST(QuoteTest, EscapeInJsonKeepsTheValue) {
  struct Case {
    std::string in;
    std::string line_breaks;  // what kLineBreaks makes of the serialized text
    std::string terminal;     // and kTerminal
  } cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \xC2\xA0",
       "\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \xC2\xA0\"",
       "\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \xC2\xA0\""},
      {"a\xC2\x85"
       "b\xC2\x80\xC2\x9B[2J\xC2\x9F",
       R"("a\u0085b\u0080\u009b[2J\u009f")", R"("a\u0085b\u0080\u009b[2J\u009f")"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9", R"("x\u2028y\u2029")", R"("x\u2028y\u2029")"},
      {"id-\xE2\x80\xAE\xE2\x81\xA6", "\"id-\xE2\x80\xAE\xE2\x81\xA6\"", R"("id-\u202e\u2066")"},
      {"q\"\\\n\x1b", R"("q\"\\\n\u001b")", R"("q\"\\\n\u001b")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    const std::string json = boost::json::serialize(boost::json::string(c.in));
    EXPECT_EQ(EscapeInJson(json, JsonEscapes::kLineBreaks), c.line_breaks);
    EXPECT_EQ(EscapeInJson(json, JsonEscapes::kTerminal), c.terminal);
    for (const std::string& escaped : {c.line_breaks, c.terminal}) {
      boost::system::error_code ec;
      const boost::json::value back = boost::json::parse(escaped, ec);
      // A failed parse leaves a null value whose as_string() would throw, so the test stops here
      // instead.
      ASSERT_FALSE(ec) << escaped;
      EXPECT_EQ(back.as_string(), c.in);
    }
  }
  // Outside strings JSON is ASCII: structure is never touched, and bytes
  // that are not UTF-8 are left for the writer to answer for.
  EXPECT_EQ(EscapeInJson("[\"\xC2\x85\",{\"k\xE2\x80\xAE\":null}]", JsonEscapes::kTerminal),
            R"(["\u0085",{"k\u202e":null}])");
  // Bytes inside a string that do not decode as UTF-8 pass through, even the stray 9B byte that
  // EscapeControls would escape.
  EXPECT_EQ(EscapeInJson("\"\x9b\xff\xE2\x80\"", JsonEscapes::kTerminal), "\"\x9b\xff\xE2\x80\"");
}

// Only a regular file of bounded size is read; nothing else is opened in
// a way that could block or read without end.
TEST(FileTest, ReadRegularFileReadsOnlySmallRegularFiles) {
  const std::string dir = testing::MakeTempDir("brenlow-regular");
  // 64 << 10 is 65536, the size named in the "over" error: "exact" sits at the limit and reads,
  // "over" is one byte past and fails.
  constexpr size_t kMax = 64 << 10;
  const std::string small = dir + "/small";
  testing::WriteFile(small, "{}\n");
  testing::WriteFile(dir + "/exact", std::string(kMax, 'x'));
  testing::WriteFile(dir + "/over", std::string(kMax + 1, 'x'));
  ASSERT_EQ(::symlink(small.c_str(), (dir + "/link").c_str()), 0);
  // Both links are followed: the one to small reads its 3 bytes, and the one to the endless
  // /dev/zero is refused as not regular instead of being read.
  ASSERT_EQ(::symlink("/dev/zero", (dir + "/zero").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir + "/dir").c_str(), 0700), 0);
  struct Case {
    std::string name;
    size_t size;        // of the content read
    std::string error;  // after the path; "" when it reads
  } cases[] = {
      {"small", 3, ""},
      {"exact", kMax, ""},
      {"link", 3, ""},
      {"over", 0, ": larger than 65536 bytes"},
      {"zero", 0, ": not a regular file"},
      {"fifo", 0, ": not a regular file"},
      {"dir", 0, ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    // A read that blocks fails the test instead of hanging it: a writer
    // that comes and goes lets a reader blocked on the FIFO go.
    auto reading = std::async(std::launch::async, [&] { return ReadRegularFile(path, kMax); });
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // With a reader blocked on a FIFO, a non-blocking write-only open succeeds and closing it
      // gives the reader end of file. Other paths may fail to open, hence the check. Without this,
      // get() below would hang as well.
      const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "the read blocked";
    }
    const Result<std::string> read = reading.get();
    if (c.error.empty()) {
      // The streamed message is built only when the assertion fails, that is when read holds an
      // error, so error() is valid there.
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(read->size(), c.size);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), path + c.error);
      EXPECT_EQ(read.error().kind(), ErrorKind::kInvalidState);
    }
  }
  // A missing path is not a refusal: it fails at open and carries ENOENT, while the refusals above
  // carry kInvalidState and no errno is checked.
  const Result<std::string> missing = ReadRegularFile(dir + "/missing", kMax);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
  std::filesystem::remove_all(dir);
}

// FromCivil takes date, time, nanoseconds and an offset in seconds east of UTC. Trailing zeros of
// the fraction are cut: 100300000 ns prints .1003, 500000000 prints .5, zero prints no fraction,
// and 1 ns keeps all nine digits. Offset 0 prints Z, and -(5*3600 + 30*60) = -19800 prints -05:30.
TEST(TimeTest, FormatsRFC3339WithTrimmedFraction) {
  struct Case {
    Time t;
    std::string want;
  } cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {FromCivil(2026, 2, 11, 14, 3, 27, 518204331, 3600), "2026-02-11T14:03:27.518204331+01:00"},
      {FromCivil(2026, 2, 10, 9, 12, 5, 100300000, 3600), "2026-02-10T09:12:05.1003+01:00"},
      {FromCivil(2026, 2, 10, 9, 12, 5, 0, 0), "2026-02-10T09:12:05Z"},
      {FromCivil(1969, 12, 31, 23, 59, 59, 1, -(5 * 3600 + 30 * 60)),
       "1969-12-31T23:59:59.000000001-05:30"},
      {FromCivil(2024, 2, 29, 0, 0, 0, 500000000, 0), "2024-02-29T00:00:00.5Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.want);
  }
  // These print the clock at the Time's own offset without writing the offset: at -3600 it reads
  // 23:59 on 2026-02-11, where UTC would be 00:59 the next day.
  Time t = FromCivil(2026, 2, 11, 23, 59, 30, 0, -3600);
  EXPECT_EQ(FormatMinute(t), "2026-02-11 23:59");
  EXPECT_EQ(FormatSecond(t), "2026-02-11 23:59:30");
}

// Accepted: a date alone, read as midnight UTC; date and time joined by T or t with a Z or ±hh:mm
// offset; or joined by a space with no offset, taken as UTC. Every field but the four-digit year
// may have one digit, +00:00 comes back as Z, a fraction keeps at most nine digits, and dates are
// checked against month length and leap years.
TEST(TimeTest, ReadsTheFourYamlForms) {
  struct Case {
    std::string in;
    std::string want;  // empty: not a timestamp
  } cases[] = {
      {"2026-02-11T14:03:27.518204331+01:00", "2026-02-11T14:03:27.518204331+01:00"},
      {"2026-02-11t14:03:27Z", "2026-02-11T14:03:27Z"},
      {"2026-2-1T1:2:3-07:00", "2026-02-01T01:02:03-07:00"},
      {"2026-02-11T14:03:27+00:00", "2026-02-11T14:03:27Z"},
      {"2026-02-11 14:03:27.5", "2026-02-11T14:03:27.5Z"},
      {"2026-02-11", "2026-02-11T00:00:00Z"},
      {"2026-02-11T14:03:27.1234567891234Z", "2026-02-11T14:03:27.123456789Z"},
      {"2024-02-29", "2024-02-29T00:00:00Z"},
      {"2026-02-30", ""},
      {"2023-02-29", ""},
      {"20260-01-01", ""},
      {"226-01-01", ""},
      {"2026-01-01T24:00:00Z", ""},
      {"2026-01-01T10:60:00Z", ""},
      {"2026-01-01T10:00:60Z", ""},
      {"2026-01-01T10:00:00", ""},   // "T" form needs an offset
      {"2026-01-01 10:00:00Z", ""},  // space form has none
      {"2026-01-01T10:00:00.Z", ""},
      {"2026-01-01T10:00:00+0100", ""},
      {"2026-01-01T10:00:00+01:00 ", ""},
      {"2026-13-01", ""},
      {"2026-001-01", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Hour 24, minute or second 60, an empty fraction, an offset without its colon or any trailing
    // byte makes the whole input fail.
    std::optional<Time> t = ParseYamlTimestamp(c.in);
    if (c.want.empty()) {
      // The message is evaluated only on failure, when t holds a value, so *t never reads an empty
      // optional.
      EXPECT_FALSE(t.has_value()) << FormatRFC3339Nano(*t);
    } else {
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(FormatRFC3339Nano(*t), c.want);
    }
  }
}

// Stricter than the YAML reader: two-digit fields, a T of either case and an offset are all
// required.
TEST(TimeTest, ReadsStrictRFC3339) {
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"2026-02-11T14:03:27.518204331+01:00", true},
      {"2026-02-11t14:03:27z", true},
      {"2026-02-11T14:03:27Z", true},
      {"2026-02-11", false},
      {"2026-2-11T14:03:27Z", false},
      {"2026-02-11 14:03:27Z", false},
      {"2026-02-11T14:03:27", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseRFC3339(c.in).has_value(), c.ok);
  }
}

TEST(TimeTest, NowCarriesTheLocalOffset) {
  // setenv may invalidate the pointer getenv returned, so the old value is copied before TZ
  // changes.
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  // POSIX TZ strings count offsets west of UTC as positive, so "XST-03:30" is 3*3600 + 30*60 =
  // 12600 seconds east. tzset makes the C library reread TZ after each change.
  setenv("TZ", "XST-03:30", 1);
  tzset();
  Time t = Now();
  EXPECT_EQ(t.offset_seconds, 3 * 3600 + 30 * 60);
  EXPECT_TRUE(FormatRFC3339Nano(t).ends_with("+03:30"));
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_TRUE(FormatRFC3339Nano(Now()).ends_with("Z"));
  // A TZ that was not set is left unset again rather than set to an empty string.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The 131-byte key is longer than SHA-256's 64-byte block, so HMAC hashes it before use; results
// are 64 lowercase hex digits.
TEST(DigestTest, HMACSHA256MatchesRFC4231) {
  struct Case {
    std::string name;
    std::string key;
    std::string data;
    std::string want;
  } cases[] = {
      {"RFC 4231 case 1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"RFC 4231 case 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"RFC 4231 case 6, a key longer than a block", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"empty key and data", "", "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HMACSHA256Hex(c.key, c.data), c.want);
  }
  // The key matters, not only the data: a secret one byte off signs
  // differently.
  EXPECT_NE(HMACSHA256Hex("Jefe", "x"), HMACSHA256Hex("Jeff", "x"));
}

// Clean collapses slashes, drops "." and a trailing slash, cancels ".." with the element before
// it, keeps a leading ".." of a relative path and drops one at the root. Dir cleans what precedes
// the last slash: "." when there is none, "/" at the root, and all of "a/c" when the input ends in
// a slash.
TEST(PathsTest, CleanDirJoin) {
  struct Case {
    std::string in, clean, dir;
  } cases[] = {
      {"./conf/config.yaml", "conf/config.yaml", "conf"},
      {"config.yaml", "config.yaml", "."},
      {"/config.yaml", "/config.yaml", "/"},
      {"/home/op/.brenlow/config.yaml", "/home/op/.brenlow/config.yaml", "/home/op/.brenlow"},
      {"a//b/../c/", "a/c", "a/c"},
      {"../x/y", "../x/y", "../x"},
      {"/../x", "/x", "/"},
      {"", ".", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(paths::Clean(c.in), c.clean);
    EXPECT_EQ(paths::Dir(c.in), c.dir);
  }
  // Join cleans its result, so a "." first part vanishes and no slash is doubled.
  EXPECT_EQ(paths::Join("conf", "nodes.yaml"), "conf/nodes.yaml");
  EXPECT_EQ(paths::Join(".", "nodes.yaml"), "nodes.yaml");
  EXPECT_EQ(paths::Join("/home/op/", ".brenlow/config.yaml"), "/home/op/.brenlow/config.yaml");
}

// Indices count the pieces between slashes from 0, a leading slash making an empty piece 0. In
// "//api/./v1/x/../enroll/" pieces 2, 4 and 7 remain: empties and "." go, and ".." at 6 cancels
// "x" at 5. With rooted set, a ".." with nothing to cancel is dropped as at the root; without it,
// it stays, so "a/../../b" keeps 2 and 3.
TEST(PathsTest, KeptElementsResolveDotSegmentsAsCleanDoes) {
  struct Case {
    std::string in;
    bool rooted;
    std::vector<size_t> kept;
  } cases[] = {
      {"/api/v1/enroll/T/status", true, {1, 2, 3, 4, 5}},
      {"//api/./v1/x/../enroll/", true, {2, 4, 7}},
      {"/../api", true, {2}},
      {"../api", true, {1}},
      {"../api", false, {0, 1}},
      {"a/../../b", false, {2, 3}},
      {"/%2e/a", true, {1, 2}},  // an escaped dot is a segment like any other
      {"", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(paths::KeptElements(c.in, c.rooted), c.kept);
  }
}

// Only A to Z fold, so the two-byte capital and small letters differ. "[@`{" are the bytes just
// outside both letter ranges, catching an off-by-one at either end.
TEST(AsciiTest, CaseFoldingTouchesOnlyASCIILetters) {
  struct Case {
    std::string a, b;
    bool equal;
    std::string lower_a;
  } cases[] = {
      {"Content-Type", "content-TYPE", true, "content-type"},
      {"", "", true, ""},
      {"Content-Type", "Content-Typ", false, "content-type"},
      {"\xC3\x89", "\xC3\xA9", false, "\xC3\x89"},  // É and é: not ASCII
      {"[@`{", "[@`{", true, "[@`{"},               // neighbours of the letters stay
      {"Z", "z", true, "z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " ~ " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
    EXPECT_EQ(AsciiLower(c.a), c.lower_a);
  }
}

TEST(AsciiTest, TokenCharactersAreHTTPs) {
  for (char c : std::string("azAZ09!#$%&'*+-.^_`|~")) {
    SCOPED_TRACE(std::string(1, c));
    EXPECT_TRUE(IsTokenChar(c));
  }
  for (char c : std::string(" \t\r\n\"(),/:;<=>?@[\\]{}\x7f\x80\xff", 24)) {
    // Through unsigned char the trace shows 128 and 255 for the high bytes, not negative numbers
    // where char is signed.
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c)));
    EXPECT_FALSE(IsTokenChar(c));
  }
  EXPECT_FALSE(IsTokenChar('\0'));
}

// The cut set is taken literally: with " \t" the CR and LF stay, and input made only of cut bytes
// trims to "".
TEST(AsciiTest, TrimCutsOnlyTheGivenBytesAtTheEnds) {
  struct Case {
    std::string in, cut, left, right, both;
  } cases[] = {
      {" \tv a\t ", " \t", "v a\t ", " \tv a", "v a"},
      {"\r\nv\n", " \t", "\r\nv\n", "\r\nv\n", "\r\nv\n"},
      {"\r\nv\n", " \t\n\v\f\r", "v\n", "\r\nv", "v"},
      {" \t ", " \t", "", "", ""},
      {"", " ", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in) + " cut " + Quote(c.cut));
    EXPECT_EQ(TrimLeft(c.in, c.cut), c.left);
    EXPECT_EQ(TrimRight(c.in, c.cut), c.right);
    EXPECT_EQ(Trim(c.in, c.cut), c.both);
  }
}

// '/', ':', 'g' and 'G' sit just outside the digit and letter ranges and must give -1.
TEST(HexTest, DigitsReadBothCasesAndEscapesUseTheGivenOnes) {
  struct Case {
    char c;
    int value;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'F', 15}, {'f', 15},
               {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'%', -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.c));
    EXPECT_EQ(HexValue(c.c), c.value);
  }
  // Escapes are upper case unless kHexLower is passed and keep the leading zero of 0x0a; HexEncode
  // writes two lower-case digits per byte.
  std::string out;
  AppendPercentEscape(out, 0x0a);
  AppendPercentEscape(out, 0xfe, kHexLower);
  AppendPercentEscape(out, 0xfe);
  EXPECT_EQ(out, "%0A%fe%FE");
  const unsigned char bytes[] = {0x00, 0x7f, 0xab};
  EXPECT_EQ(HexEncode(bytes), "007fab");
}

// has_port tells an empty port ("host:") from none. Only a single colon outside brackets splits,
// so a bare "::1" stays whole. A closed bracket yields the inner host and sets bracketed, dropping
// anything after it but a port; an unclosed one leaves the input as a plain host.
TEST(HostPortTest, LooseSplitNeverFails) {
  struct Case {
    std::string in, host, port;
    bool has_port, bracketed;
  } cases[] = {
      {"example.com:80", "example.com", "80", true, false},
      {"example.com", "example.com", "", false, false},
      {":8080", "", "8080", true, false},
      {"host:", "host", "", true, false},
      {"[::1]:443", "::1", "443", true, true},
      {"[::1]", "::1", "", false, true},
      {"[::1]x", "::1", "", false, true},
      {"[::1", "[::1", "", false, false},
      {"::1", "::1", "", false, false},  // a bare IPv6 address has no port
      {"", "", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const HostPort hp = SplitHostPortLoose(c.in);
    EXPECT_EQ(hp.host, c.host);
    EXPECT_EQ(hp.port, c.port);
    EXPECT_EQ(hp.has_port, c.has_port);
    EXPECT_EQ(hp.bracketed, c.bracketed);
  }
}

// Errors read "address <input>: <reason>". The port stays text, so "http" passes, and ":8080"
// gives an empty host; more than one colon needs brackets.
TEST(HostPortTest, ListenAddressesNeedAPort) {
  struct Case {
    std::string in, host, port, error;
  } cases[] = {
      {":8080", "", "8080", ""},
      {"127.0.0.1:0", "127.0.0.1", "0", ""},
      {"[::1]:http", "::1", "http", ""},
      {"localhost", "", "", "address localhost: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]8080", "", "", "address [::1]8080: missing port in address"},
      {"[::1:8080", "", "", "address [::1:8080: missing ']' in address"},
      {"::1:8080", "", "", "address ::1:8080: too many colons in address"},
      {"[[::1]:8080", "", "", "address [[::1]:8080: unexpected '[' in address"},
      {"host:80]", "", "", "address host:80]: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const Result<HostPort> hp = SplitHostPort(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(hp.has_value());
      EXPECT_EQ(hp.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(hp.has_value()) << hp.error().message();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

// Decode gives each bad input width 1, so a caller stepping by width moves through bad bytes one
// at a time.
TEST(Utf8Test, DecodeIsStrict) {
  EXPECT_TRUE(utf8::Valid("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  for (std::string bad :
       {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3", "\x80", "\xFF"}) {
    SCOPED_TRACE(Quote(bad));
    EXPECT_FALSE(utf8::Valid(bad));
    EXPECT_EQ(utf8::Decode(bad, 0).width, 1u);
  }
  // The invalid 0xFF counts as one rune beside the five characters before it, making 6.
  EXPECT_EQ(utf8::CountRunes("h\xC3\xA9llo\xFF"), 6u);
}

// FromErrno writes "op path: reason" with the reason in lower case; Wrap prefixes its context,
// keeps the inner error as cause() and reports its errno, while an error made without one reports
// 0.
TEST(ErrorTest, WrapKeepsCauseAndErrno) {
  Error inner = Error::FromErrno(ENOENT, "open", "/x/nodes.yaml");
  EXPECT_EQ(inner.message(), "open /x/nodes.yaml: no such file or directory");
  Error outer = Error::Wrap("reading nodes file", inner);
  EXPECT_EQ(outer.message(), "reading nodes file: open /x/nodes.yaml: no such file or directory");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), inner.message());
  EXPECT_EQ(outer.sys_errno(), ENOENT);
  EXPECT_EQ(Error("plain", ErrorKind::kInternal).sys_errno(), 0);
}

// FromErrno gives kIo; Wrap keeps the inner kind at any depth unless given a kind, which replaces
// it without changing how the message is joined.
TEST(ErrorTest, KindIsSetWhereMadeAndKeptThroughWrapping) {
  EXPECT_EQ(Error("plain", ErrorKind::kEnvironment).kind(), ErrorKind::kEnvironment);
  EXPECT_EQ(Error::FromErrno(EACCES, "open", "/x").kind(), ErrorKind::kIo);
  const Error missing("node \"x\" not found", ErrorKind::kNotFound);
  EXPECT_EQ(Error::Wrap("outer", Error::Wrap("inner", missing)).kind(), ErrorKind::kNotFound);
  const Error parse = Error::Wrap(
      "parsing nodes file", Error("line 1: bad", ErrorKind::kInvalidArgument), ErrorKind::kParse);
  EXPECT_EQ(parse.kind(), ErrorKind::kParse);
  EXPECT_EQ(parse.message(), "parsing nodes file: line 1: bad");
}

// With keep_existing the write goes through the link and the target keeps 0640; without it the
// link itself becomes a new regular file with mode 0600 and the target keeps "old". overwrite
// stays at its default, which lets the existing path be replaced.
TEST(ReplaceFileTest, KeepsOrResetsWhatWasThereAsAsked) {
  const std::string dir = testing::MakeTempDir("brenlow-replace");
  struct Case {
    std::string what;
    bool keep_existing;
    mode_t expected_mode;
    bool link_kept;
  };
  const std::vector<Case> cases = {
      {"kept", true, 0640, true},
      {"reset", false, 0600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = dir + "/target-" + c.what;
    const std::string link = dir + "/link-" + c.what;
    testing::WriteFile(target, "old");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    ASSERT_TRUE(
        ReplaceFileContent(link, "new", {.new_file_mode = 0600, .keep_existing = c.keep_existing}));
    struct stat lst;
    ASSERT_EQ(lstat(link.c_str(), &lst), 0);
    EXPECT_EQ(S_ISLNK(lst.st_mode), c.link_kept);
    EXPECT_EQ(testing::ReadFile(link), "new");
    EXPECT_EQ(testing::ReadFile(target), c.link_kept ? "new" : "old");
    struct stat st;
    ASSERT_EQ(stat(link.c_str(), &st), 0);
    // stat follows the link, and the mask drops the file-type bits.
    EXPECT_EQ(st.st_mode & 07777, c.expected_mode);
  }
  // A writer's failure leaves the old content and no temporary file.
  const std::string path = dir + "/target-kept";
  // path is the "kept" target, holding "new" by now. The writer's failing Status becomes
  // ReplaceFile's result, its errno kept.
  Status failed = ReplaceFile(path, [](int, const std::string& tmp) -> Status {
    return Fail(Error::FromErrno(ENOSPC, "write", tmp));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().sys_errno(), ENOSPC);
  EXPECT_EQ(testing::ReadFile(path), "new");
  // A name containing ".tmp" would be a temporary file left behind by the failed write.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos);
  }
}

// Without overwrite, a file (or a dangling link) already at the path stays
// as it was, and the new content goes nowhere.
TEST(ReplaceFileTest, WithoutOverwriteCreatesOnlyWhatIsNotThere) {
  const std::string dir = testing::MakeTempDir("brenlow-create");
  // With overwrite false, any entry at the path, even an empty file or a dangling link, fails with
  // kConflict.
  const ReplaceOptions create{.new_file_mode = 0600, .keep_existing = false, .overwrite = false};
  struct Case {
    std::string what;
    std::function<void(const std::string& path)> before;
    bool created;
  };
  const std::vector<Case> cases = {
      {"nothing there", [](const std::string&) {}, true},
      {"a file", [](const std::string& p) { testing::WriteFile(p, "old"); }, false},
      {"an empty file", [](const std::string& p) { testing::WriteFile(p, ""); }, false},
      {"a dangling link",
       [&](const std::string& p) { ASSERT_EQ(symlink((dir + "/nowhere").c_str(), p.c_str()), 0); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case's index, 0 to 3, names its file, so no two cases share a path.
    const std::string path = dir + "/" + std::to_string(&c - cases.data());
    c.before(path);
    struct stat was {};
    // lstat, so the dangling link counts as existing; stat would fail on it.
    const bool existed = lstat(path.c_str(), &was) == 0;
    Status made = ReplaceFileContent(path, "new", create);
    EXPECT_EQ(made.has_value(), c.created);
    struct stat now {};
    ASSERT_EQ(lstat(path.c_str(), &now), 0);
    if (c.created) {
      EXPECT_EQ(testing::ReadFile(path), "new");
      EXPECT_EQ(now.st_mode & 07777, 0600u);
    } else {
      EXPECT_EQ(made.error().kind(), ErrorKind::kConflict);
      EXPECT_EQ(made.error().message(), path + " already exists");
      ASSERT_TRUE(existed);
      // Same inode and size show the entry was neither replaced nor rewritten.
      EXPECT_EQ(now.st_ino, was.st_ino);
      EXPECT_EQ(now.st_size, was.st_size);
    }
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos);
  }
}

// Sends the log to a new file while it lives.
class LogFile {
 public:
  explicit LogFile(const std::string& dir) : path_(dir + "/log") {
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    log::SetOutputFd(fd_);
  }
  // Output returns to descriptor 2 before fd_ closes, so logging never writes to a closed
  // descriptor.
  ~LogFile() {
    log::SetOutputFd(2);
    close(fd_);
  }
  // The lines written so far, each without its date and time, which must
  // be there.
  std::vector<std::string> Lines() const {
    static const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    // "YYYY/MM/DD HH:MM:SS " is 10 + 1 + 8 + 1 = 20 bytes.
    constexpr size_t kStampSize = 20;
    std::vector<std::string> lines;
    std::istringstream in(testing::ReadFile(path_));
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(std::regex_match(line.substr(0, kStampSize), kStamp)) << line.substr(0, 80);
      // min keeps substr from throwing on a line shorter than the stamp; such a line becomes "".
      lines.push_back(line.substr(std::min(kStampSize, line.size())));
    }
    return lines;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Nested or not, DeferLines scopes hold lines back, and the next line written at once comes out
// after all of them, in order.
TEST(LogTest, ALineWrittenAtOnceFollowsTheLinesDeferredBeforeIt) {
  LogFile file(testing::MakeTempDir("brenlow-log"));
  {
    log::DeferLines defer;
    log::Printf("deferred 1");
    {
      log::DeferLines nested;
      log::Printf("deferred 2");
    }
    log::Printf("deferred 3");
  }
  log::Printf("written 4");
  // Nothing waits for the writer thread: a line logged outside a scope is
  // on the output when Printf returns, after everything deferred before it.
  EXPECT_EQ(file.Lines(),
            (std::vector<std::string>{"deferred 1", "deferred 2", "deferred 3", "written 4"}));
  {
    log::DeferLines defer;
    log::Printf("deferred 5");
  }
  // No line follows "deferred 5", so only Flush gets it into the file before the check.
  log::Flush();
  EXPECT_EQ(file.Lines().back(), "deferred 5");
}

// Four threads log 300 lines each of "t i filler"; all 1200 must arrive whole and each thread's
// indices in order, while lines of different threads may interleave freely.
TEST(LogTest, LinesOfManyThreadsArriveWholeAndInEachThreadsOrder) {
  struct Case {
    std::string what;
    int defer_every;   // 0: nothing deferred; 1: every line; 2: every other line
    size_t line_size;  // long lines overrun the deferred lines' bound and are written at once
  };
  // The last case's lines are 16 << 10 = 16384 bytes of filler each.
  const Case cases[] = {
      {"written at once", 0, 40},
      {"all deferred", 1, 40},
      {"deferred and not, taking turns", 2, 40},
      {"deferred, past the bound of held lines", 1, 16 << 10},
  };
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogFile file(testing::MakeTempDir("brenlow-log"));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // c is captured by reference, which holds because the threads are joined before the loop
      // moves on.
      threads.emplace_back([&c, t] {
        const std::string filler(c.line_size, static_cast<char>('a' + t));
        for (int i = 0; i < kLinesEach; ++i) {
          const std::string line = std::to_string(t) + " " + std::to_string(i) + " " + filler;
          // With defer_every 2 the even lines are deferred, each in its own scope closed right
          // after, and the odd ones are written at once.
          if (c.defer_every != 0 && i % c.defer_every == 0) {
            log::DeferLines defer;
            log::Printf(line);
          } else {
            log::Printf(line);
          }
        }
      });
    }
    for (std::thread& th : threads) th.join();
    // Joining, then Flush, puts every deferred line in the file before it is read.
    log::Flush();
    const std::vector<std::string> lines = file.Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines) {
      std::istringstream in(line);
      int t = -1, i = -1;
      std::string filler;
      in >> t >> i >> filler;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
      EXPECT_EQ(i, next[t]) << "thread " << t;
      next[t] = i + 1;
      EXPECT_EQ(filler, std::string(c.line_size, static_cast<char>('a' + t)));
    }
  }
}

}  // namespace
}  // namespace brenlow
