// Compression of replies with gzip: whether a request accepts it, the gzip
// form of a body, and the choice between plain and compressed for a reply
// whose compressed form is kept and shared. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "http/message.h"
#include "util/error.h"

namespace brenlow::http {

// Bodies shorter than this go out plain: below a kilobyte the saving is a
// few hundred bytes at most, less than the CPU and the 18 bytes of gzip
// framing are worth.
inline constexpr size_t kGzipMinBytes = 1024;
// zlib's compression level. On a list of 100,000 nodes (27 MB) level 3
// gives 10.5% of the size in 0.11 s of CPU, level 6 9.0% in 0.24 s, level 1
// 11.6% in 0.10 s: the body is compressed once per registry version, but a
// busy registry has many versions.
inline constexpr int kGzipLevel = 3;

// Returns whether a request whose Accept-Encoding field holds `value` (the
// field lines joined by commas) takes a gzip body: "gzip" or "x-gzip" with
// a weight above 0, or, when neither is named, "*" with a weight above 0;
// and "identity", when named, with no higher weight than gzip. Coding and
// parameter names compare without case. An element whose weight is not a
// valid qvalue counts as weight 0. An empty value accepts no coding.
[[nodiscard]] bool AcceptsGzip(std::string_view value);

// Returns whether `req` takes a gzip body: AcceptsGzip of every
// Accept-Encoding field of the request joined; false when there is none.
[[nodiscard]] bool AcceptsGzip(const Request& req);

// Returns `data` as one gzip member (RFC 1952) at `level`; an error of
// kind kInternal, "compressing reply: <zlib's message>", when zlib fails.
[[nodiscard]] Result<std::string> Gzip(std::string_view data, int level = kGzipLevel);

// Returns the gzip form of `data` to keep beside it: empty when zlib failed
// (the cause is logged), so that a kept failure sends the body plain.
[[nodiscard]] std::string GzipForCache(std::string_view data);

// Readies `resp`, whose body is the plain reply, for clients that differ in
// Accept-Encoding: it always carries "Vary: Accept-Encoding"; when `req`
// accepts gzip and the body has at least kGzipMinBytes, `gzipped()` is asked
// for the body's kept gzip form (a std::shared_ptr<const std::string>), and
// unless that is null or empty it becomes the body, with
// "Content-Encoding: gzip". `gzipped` is not called otherwise.
template <class F>
void NegotiateGzip(const Request& req, Response& resp, F&& gzipped) {
  resp.Add("Vary", "Accept-Encoding");
  if (resp.Body().size() < kGzipMinBytes || !AcceptsGzip(req)) return;
  std::shared_ptr<const std::string> z = std::forward<F>(gzipped)();
  if (z == nullptr || z->empty()) return;
  resp.shared_body = std::move(z);
  resp.body.clear();
  resp.Set("Content-Encoding", "gzip");
}

}  // namespace brenlow::http
