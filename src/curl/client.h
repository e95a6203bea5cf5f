// The one HTTP client on libcurl, for whatever in the program makes
// requests (the ACME client, `join`, the webhook): the library initialised
// once per process, one easy handle per Client, one request at a time. A
// Client is used from one thread at a time; Init is thread-safe.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "curl/library.h"
#include "util/error.h"

namespace brenlow::curl {

// Returns libcurl loaded (Curl()) and initialised: curl_global_init runs on
// the first call, once per process, and every later call waits for it to be
// done. libcurl wants that before any thread uses it, so a caller that
// starts threads which make requests calls this first. Errors as Curl().
[[nodiscard]] Result<const CurlLibrary*> Init();

enum class Method { kGet, kHead, kPost };

struct Request {
  Method method = Method::kGet;
  std::string url;
  // Header lines ("Name: value"), sent in this order.
  std::vector<std::string> headers;
  std::string body;  // what kPost sends
  // The schemes the URL may have, as CURLOPT_PROTOCOLS_STR lists them.
  std::string protocols = "http,https";
  std::string user_agent;
  std::chrono::milliseconds timeout{0};  // the whole exchange; 0 is none
  std::chrono::milliseconds connect_timeout{0};  // 0 is libcurl's default
  // Trust for HTTPS: a bundle file and/or a hashed directory; empty means
  // libcurl's default (the system store).
  std::string ca_file;
  std::string ca_path;
  // A reply body longer than this ends the exchange (Response::too_large).
  size_t max_body_bytes = 0;
  // Whether the reply body is read and thrown away rather than kept (and
  // max_body_bytes not applied).
  bool discard_body = false;
  // When set, asked at least once a second while the exchange runs; false
  // ends it with CURLE_ABORTED_BY_CALLBACK.
  std::function<bool()> keep_going;
};

struct Response {
  // CURLE_OK when the exchange completed and `status` is the server's;
  // otherwise why it did not.
  CURLcode code = CURLE_OK;
  // libcurl's words for a failure: `code_text` is the code's own text
  // ("Couldn't connect to server"); `detail` what libcurl said of this
  // exchange when it said anything ("Failed to connect to h port 443 ...:
  // Connection refused"), else the code's text.
  std::string code_text;
  std::string detail;
  // The body passed Request::max_body_bytes (code is CURLE_WRITE_ERROR).
  bool too_large = false;

  long status = 0;
  // The reply's header fields, names lower-cased, values without the
  // surrounding blanks; those of an interim reply (100 Continue) are not
  // among them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty when Request::discard_body

  // Returns the value of the first header field `name` (lower case), or "".
  [[nodiscard]] std::string Header(std::string_view name) const;
};

class Client {
 public:
  // Returns a client with a handle of its own, libcurl loaded and
  // initialised first (Init). Errors: "cannot load libcurl: <reason>"
  // (kEnvironment), "cannot initialise libcurl" (kInternal) when libcurl
  // gives no handle.
  [[nodiscard]] static Result<Client> Open();

  ~Client();
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Performs `request` on this client's handle, with no option left from
  // an earlier request, and returns what came back; a failed exchange is a
  // Response whose code is not CURLE_OK. libcurl's "Expect: 100-continue"
  // is never sent.
  [[nodiscard]] Response Perform(const Request& request);

 private:
  Client(const CurlLibrary* lib, CURL* handle) : lib_(lib), handle_(handle) {}

  const CurlLibrary* lib_ = nullptr;
  CURL* handle_ = nullptr;
};

}  // namespace brenlow::curl
