#include "http/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <optional>

#include "util/ascii.h"
#include "util/log.h"

namespace brenlow::http {
namespace {

// Weights are kept in thousandths, the finest a qvalue can be written in.
constexpr int kFullWeight = 1000;

// Returns the qvalue `text` in thousandths, or nothing when it is not one:
// "0" or "1", optionally followed by "." and up to three digits, none of
// them above 0 after a 1.
std::optional<int> ParseQValue(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int weight = (text[0] - '0') * kFullWeight;
  if (text.size() == 1) return weight;
  if (text[1] != '.' || text.size() > 5) return std::nullopt;
  int scale = kFullWeight / 10;
  for (char c : text.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    weight += (c - '0') * scale;
    scale /= 10;
  }
  if (weight > kFullWeight) return std::nullopt;
  return weight;
}

// Returns the weight of one element's parameters (";q=0.5;..."): the first
// "q" parameter, the full weight when there is none, 0 when it is malformed.
int ElementWeight(std::string_view params) {
  while (!params.empty()) {
    const size_t semi = params.find(';', 1);
    std::string_view param =
        Trim(params.substr(1, semi == std::string_view::npos ? semi : semi - 1), kSpaceTab);
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi);
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!EqualFold(Trim(param.substr(0, eq), kSpaceTab), "q")) continue;
    return ParseQValue(Trim(param.substr(eq + 1), kSpaceTab)).value_or(0);
  }
  return kFullWeight;
}

}  // namespace

bool AcceptsGzip(std::string_view value) {
  // -1: the coding is not named. The first mention of a coding counts.
  int gzip = -1;
  int any = -1;
  int identity = -1;
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view element = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const size_t semi = element.find(';');
    const std::string_view coding = Trim(element.substr(0, semi), kSpaceTab);
    if (coding.empty()) continue;  // an empty list element, allowed and meaningless
    const int weight =
        ElementWeight(semi == std::string_view::npos ? std::string_view() : element.substr(semi));
    int* slot = nullptr;
    if (EqualFold(coding, "gzip") || EqualFold(coding, "x-gzip")) {
      slot = &gzip;
    } else if (coding == "*") {
      slot = &any;
    } else if (EqualFold(coding, "identity")) {
      slot = &identity;
    }
    if (slot != nullptr && *slot < 0) *slot = weight;
  }
  const int gzip_weight = gzip >= 0 ? gzip : any;
  return gzip_weight > 0 && gzip_weight >= identity;
}

bool AcceptsGzip(const Request& req) {
  std::string joined;
  bool present = false;
  for (const Header& h : req.headers) {
    if (!EqualFold(h.name, "Accept-Encoding")) continue;
    if (present) joined += ',';
    joined += h.value;
    present = true;
  }
  return present && AcceptsGzip(joined);
}

Result<std::string> Gzip(std::string_view data, int level) {
  z_stream zs{};
  // 15 + 16: the largest window, with the gzip wrapper instead of zlib's.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(
        "compressing reply: " + std::string(zs.msg != nullptr ? zs.msg : "deflateInit2 failed"),
        ErrorKind::kInternal);
  }
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(std::min<size_t>(data.size(), ULONG_MAX))));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  size_t in_left = data.size();
  size_t written = 0;
  int rc = Z_OK;
  // avail_in and avail_out are 32 bits wide: bodies beyond that go in turns.
  constexpr size_t kMaxTurn = UINT_MAX;
  while (rc == Z_OK) {
    if (zs.avail_in == 0) {
      zs.avail_in = static_cast<uInt>(std::min(in_left, kMaxTurn));
      in_left -= zs.avail_in;
    }
    if (written == out.size()) out.resize(out.size() + out.size() / 2 + 64);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + written);
    zs.avail_out = static_cast<uInt>(std::min(out.size() - written, kMaxTurn));
    const uInt before = zs.avail_out;
    rc = deflate(&zs, in_left == 0 ? Z_FINISH : Z_NO_FLUSH);
    written += before - zs.avail_out;
    // Z_BUF_ERROR only says no progress was possible: more room follows.
    if (rc == Z_BUF_ERROR) rc = Z_OK;
  }
  const std::string cause = zs.msg != nullptr ? zs.msg : "deflate failed";
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail("compressing reply: " + cause, ErrorKind::kInternal);
  out.resize(written);
  return out;
}

std::string GzipForCache(std::string_view data) {
  Result<std::string> z = Gzip(data);
  if (!z) {
    log::Printf(z.error().message());
    return {};
  }
  return std::move(*z);
}

}  // namespace brenlow::http
