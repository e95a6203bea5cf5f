/*
 * Performs single HTTP exchanges through libcurl, reached through the function table of a
 * CurlLibrary. Init fetches that table and runs its global initialisation once per process. Client
 * owns one easy handle and reuses it for each Perform; moving a Client leaves the source's handle
 * null. Perform resets the handle and sets options from the Request. It then points the body,
 * header and progress callbacks at a Transfer on its own stack, which fills the Response. Before
 * returning it points the handle away from its local error buffer and header list.
 */
#include "curl/client.h"

#include <mutex>

#include "util/ascii.h"

namespace brenlow::curl {
namespace {

// What the callbacks of one exchange write into.
struct Transfer {
  // References only, valid for the one Perform that builds this on its stack.
  const Request& request;
  Response& response;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Reporting the bytes as taken lets the transfer go on while storing nothing.
  if (t->request.discard_body) return n;
  // With max_body_bytes 1000 and 900 bytes held, a 200-byte chunk sets too_large and keeps none of
  // it. Returning less than was offered makes libcurl end the transfer with a write error.
  if (t->response.body.size() + n > t->request.max_body_bytes) {
    t->response.too_large = true;
    return 0;  // aborts the transfer
  }
  t->response.body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a 100 Continue's headers are not the reply's
    return n;
  }
  const size_t colon = line.find(':');
  // Lines without a colon, such as the blank line that ends the headers, are skipped.
  if (colon == std::string_view::npos) return n;
  // Names are stored lowercase, so Response::Header matches only a lowercase name.
  std::string name = AsciiLower(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  t->response.headers.emplace_back(std::move(name), std::string(value));
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* keep_going = static_cast<const std::function<bool()>*>(user);
  // A non-zero return makes libcurl abort the transfer, so keep_going returning false stops it.
  return (*keep_going)() ? 0 : 1;
}

struct HeaderList {
  const CurlLibrary& lib;
  curl_slist* list = nullptr;
  // Frees the list when Perform returns, after the handle has been pointed away from it.
  ~HeaderList() { lib.slist_free_all(list); }
  void Add(const std::string& s) { list = lib.slist_append(list, s.c_str()); }
};

}  // namespace

Result<const CurlLibrary*> Init() {
  Result<const CurlLibrary*> lib = Curl();
  if (!lib) return lib;
  static std::once_flag once;
  // call_once keeps concurrent first callers from running global_init more than once.
  std::call_once(once, [&] { (*lib)->global_init(CURL_GLOBAL_DEFAULT); });
  return lib;
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Returns the first header of that name. An absent header and an empty value both give an
    // empty string.
    if (k == name) return v;
  }
  return {};
}

Result<Client> Client::Open() {
  Result<const CurlLibrary*> lib = Init();
  if (!lib) return Fail(lib.error());
  CURL* handle = (*lib)->easy_init();
  if (handle == nullptr) return Fail("cannot initialise libcurl", ErrorKind::kInternal);
  return Client(*lib, handle);
}

Client::~Client() {
  if (handle_ != nullptr) lib_->easy_cleanup(handle_);
}

Client::Client(Client&& other) noexcept
    : lib_(other.lib_), handle_(std::exchange(other.handle_, nullptr)) {}

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) lib_->easy_cleanup(handle_);
    lib_ = other.lib_;
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Response Client::Perform(const Request& request) {
  Response response;
  Transfer transfer{request, response};
  HeaderList headers{*lib_};
  char detail[CURL_ERROR_SIZE] = {};
  const CurlLibrary& lib = *lib_;
  CURL* const h = handle_;
  // Clears every option of the previous Perform, so none of them carries over to this request.
  lib.easy_reset(h);
  lib.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which matters when several threads make
  // requests.
  lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  if (!request.user_agent.empty()) {
    lib.easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  }
  lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  lib.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (!request.ca_file.empty()) lib.easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
  if (!request.ca_path.empty()) lib.easy_setopt(h, CURLOPT_CAPATH, request.ca_path.c_str());
  lib.easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  lib.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  lib.easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  lib.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (request.keep_going) {
    lib.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    lib.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    lib.easy_setopt(h, CURLOPT_XFERINFODATA, &request.keep_going);
  }
  switch (request.method) {
    case Method::kGet:
      break;
    case Method::kHead:
      lib.easy_setopt(h, CURLOPT_NOBODY, 1L);
      break;
    case Method::kPost:
      lib.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
      // The explicit size lets the body hold NUL bytes. libcurl reads request.body in place, and
      // the body lives for this whole call.
      lib.easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
      break;
  }
  for (const std::string& line : request.headers) headers.Add(line);
  // libcurl would announce a POST body and wait for a go-ahead that servers
  // seldom send.
  headers.Add("Expect:");
  lib.easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  response.code = lib.easy_perform(h);
  if (response.code != CURLE_OK) {
    response.code_text = lib.easy_strerror(response.code);
    // The error buffer is often more specific than the code's text, which stands in when libcurl
    // left the buffer empty.
    response.detail = detail[0] != '\0' ? detail : response.code_text;
  } else {
    // The HTTP status is read only on success; after a failure it keeps its default.
    lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  }
  // The handle outlives this call's buffer and header list; it must point
  // at neither once they are gone.
  lib.easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  lib.easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  return response;
}

}  // namespace brenlow::curl
