// In-process service harness shared by the handler tests: runs a request
// through a router as the HTTP server does, and captures the process log.
// Not synchronised; use from one test thread.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "api/middleware.h"
#include "http/router.h"
#include "registry/store.h"
#include "test_files.h"
#include "util/digest.h"
#include "util/log.h"

namespace brenlow::testing {

// Sends the process log to a temporary file while it lives; nests.
class LogCapture {
 public:
  LogCapture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brenlow-log-XXXXXX").string();
    fd_ = mkstemp(tmpl.data());
    if (fd_ < 0) std::abort();
    path_ = tmpl;
    previous_ = current_;
    current_ = fd_;
    log::SetOutputFd(fd_);
  }
  ~LogCapture() {
    current_ = previous_;
    log::SetOutputFd(previous_);
    close(fd_);
    unlink(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines logged so far, each without its date and time, which is
  // checked here.
  std::vector<std::string> Lines() const {
    static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(path_));
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, kStamp)) {
        lines.push_back(m.suffix());
      } else {
        ADD_FAILURE() << "log line without the date and time: " << line;
        lines.push_back(line);
      }
    }
    return lines;
  }

 private:
  static inline int current_ = 2;
  int fd_ = -1;
  int previous_ = 2;
  std::string path_;
};

// Matches, handles and observes one request, as the HTTP server does
// (http::Dispatch). A body shared with other replies is copied into `body`
// too, so that tests read what the wire carries from one member.
inline http::Response Answer(const http::Router& router, http::Request& req) {
  http::Response resp = http::Dispatch(router, req);
  if (resp.shared_body) resp.body = *resp.shared_body;
  return resp;
}

// Returns the bytes of the gzip stream `z`, as a client's zlib reads them;
// "<not gzip>" when zlib refuses it.
inline std::string Gunzip(std::string_view z) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "<not gzip>";
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  zs.avail_in = static_cast<uInt>(z.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char buf[16384];
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  // Bytes after the end of the stream would be a second member or garbage.
  if (rc != Z_STREAM_END || zs.avail_in != 0) return "<not gzip>";
  return out;
}

// A complete record with fixed, recognisable values.
inline Node MakeNode(std::string id, std::string status = "pending") {
  Node n;
  n.ID = id;
  n.Name = "name-" + id;
  n.Hostname = "host-" + id;
  n.IP = "10.0.0.1";
  n.District = "north";
  n.Venue = "hall-a";
  n.GPU = "RTX 5090";
  n.OS = "Ubuntu 24.04";
  n.Status = std::move(status);
  n.Token = SHA256Hex(id);
  n.CreatedAt = FromCivil(2026, 3, 1, 14, 30, 5, 750'000'000, 3600);
  return n;
}

inline void SaveNodes(const std::string& path, std::vector<Node> nodes) {
  Store s(path);
  s.Nodes = std::move(nodes);
  ASSERT_TRUE(s.Save().has_value());
}

inline std::vector<Node> LoadNodes(const std::string& path) {
  Result<Store> s = Store::Load(path);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s.has_value() ? s->Nodes : std::vector<Node>{};
}

}  // namespace brenlow::testing
