// The node's side of enrollment over HTTP(S), on libcurl: the server's URL
// checked and taken apart, the enrollment request, and the status poll with
// its long-poll wait. HTTPS servers are verified against the system's trust
// store or a given CA file. A Client is used from one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace brenlow::join {

// A server's base URL, taken apart.
struct ServerURL {
  std::string base;  // scheme, host, port and path, without a trailing slash
  std::string host;  // without brackets: "fleet.example.com", "::1"
  std::string port;  // the default one of the scheme when the URL has none
};

// Returns `url` taken apart. Errors (kInvalidArgument): "server URL <url>:
// <why>" for text libcurl cannot read, a scheme other than http and https,
// or a query or fragment.
[[nodiscard]] Result<ServerURL> ParseServerURL(std::string_view url);

// What a node tells the server about itself.
struct NodeInfo {
  std::string name;
  std::string hostname;
  std::string ip;
  std::string district;
  std::string venue;
  std::string gpu;
  std::string os;
};

// The members of the enrollment request, in the order they are sent: the
// fields the server's table marks as sent by the node (kSentByNode in
// registry/node_fields.h), which join may not include, being the node's
// side; node_fields_test holds the two lists together.
inline constexpr std::pair<std::string_view, std::string NodeInfo::*> kEnrollMembers[] = {
    {"name", &NodeInfo::name},   {"hostname", &NodeInfo::hostname},
    {"ip", &NodeInfo::ip},       {"district", &NodeInfo::district},
    {"venue", &NodeInfo::venue}, {"gpu", &NodeInfo::gpu},
    {"os", &NodeInfo::os},
};

// The server's reply to an enrollment.
struct Enrollment {
  std::string token;
  std::string id;
  std::string status;
  std::string code;  // "" when the server sends none
};

struct ClientOptions {
  std::string server;   // a ServerURL's base
  std::string ca_file;  // PEM certificates to trust instead of the system's
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Enrolls `node` (POST /api/v1/enroll) and returns the reply. Errors, by
  // kind: the server's refusal with its own message, as kInvalidArgument
  // (400), kConflict (409) or kLimitReached (429); kIo when the server
  // cannot be reached or the exchange fails on the way; kInvalidState for
  // a certificate or TLS setup that cannot work, or a status that no retry
  // mends (a redirect, 401, 403); kInternal for a server error (5xx);
  // kParse for a reply that is not an enrollment's. Never retried here:
  // the server may have enrolled the node.
  [[nodiscard]] Result<Enrollment> Enroll(const NodeInfo& node);

  // Returns the status of the enrollment `token` ("pending", "approved" or
  // "denied"). With `wait` above zero the server may hold the reply for up
  // to that long while the status stays pending; servers that do not hold
  // answer at once. The request is given up after `limit`, or as soon as
  // `keep_going`, asked at least once a second while it runs, returns false
  // (an error of kind kIo). Errors as for Enroll, and kNotFound (404) when
  // the server no longer knows the token.
  [[nodiscard]] Result<std::string> Status(const std::string& token, std::chrono::seconds wait,
                                           std::chrono::milliseconds limit,
                                           const std::function<bool()>& keep_going);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenlow::join
