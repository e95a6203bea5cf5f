// Maps a request's method and path to a handler through patterns such as
// "GET /admin/nodes/{id}": literal segments match exactly, {name} matches one
// non-empty segment (percent-decoded), the most specific pattern wins, GET
// also serves HEAD, unclean paths are redirected (301) and a path known only
// under other methods gets 405 with an Allow header. Built once, then only
// read: Find and Dispatch are thread-safe. A Responder may be called from
// any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/forwarded.h"
#include "http/message.h"

namespace brenlow::http {

using Handler = std::function<Response(Request&)>;

// The reply to a request whose handler answers later (an AsyncHandler).
// Copies share one answer: the first call gives the reply, later calls do
// nothing. Callable from any thread, also once the client has gone (the
// reply is then dropped). When the last copy goes unanswered, the request
// gets 500: a handler that loses its Responder must not leave the client
// waiting for ever.
class Responder {
 public:
  // Receives the reply, once, on the thread that answers: the server's
  // connection or Dispatch.
  using Deliver = std::function<void(Response)>;
  // `gone`, when given, is set by the server once the request's client has
  // ended its connection.
  explicit Responder(Deliver deliver, std::shared_ptr<const std::atomic<bool>> gone = nullptr);

  // Answers the request with `resp`, unless it has been answered already.
  void operator()(Response resp) const;

  // Returns true once the client has gone before an answer: one would be
  // dropped, and whoever holds the Responder may let it go.
  [[nodiscard]] bool ClientGone() const;

  // Returns a Responder for the same request whose answer `edit` changes
  // first (a guard adding a header, say); it knows when the client has gone
  // as this one does.
  [[nodiscard]] Responder Before(std::function<void(Response&)> edit) const;

 private:
  struct Answer;
  std::shared_ptr<Answer> answer_;
};

// A handler that answers through `done`, now or later, without holding a
// thread while it waits: the server parks the connection until `done` is
// called. `req` is valid only during the call; copy what a later answer
// needs.
using AsyncHandler = std::function<void(Request& req, Responder done)>;

// Where a route's handler runs. Inline handlers run on the thread that serves
// the connection and must not block. Blocking handlers (file work, waiting
// for the disk) run on a pool of threads of their own, side by side, so that
// none of them ever holds up the inline ones.
enum class Lane { kInline, kBlocking };

class Router {
 public:
  // Registers `pattern`: a method, one space, and a path of '/'-separated
  // segments, each literal or a {name} wildcard. "GET /" matches every path
  // as the catch-all of GET and HEAD. Registering the same pattern twice,
  // or a malformed one, is a programming error (it aborts).
  void Handle(std::string_view pattern, Handler handler, Lane lane = Lane::kInline);
  // Registers `pattern` as Handle does, for a handler that answers later.
  // `lane` is where the handler itself is called.
  void HandleAsync(std::string_view pattern, AsyncHandler handler, Lane lane = Lane::kInline);

  // Makes `handler` the answer to every request, whatever its method and
  // path, with no cleaning, redirect or 405: for a server that is one
  // handler rather than a route table. Replaces any routes.
  void HandleAll(Handler handler);

  struct Match {
    // The handler to run, with req.params filled in: `handler` or, for a
    // route of HandleAsync, `async`. Both null when `reply` is the answer
    // (a 301 to the cleaned path or a 405).
    const Handler* handler = nullptr;
    const AsyncHandler* async = nullptr;
    Lane lane = Lane::kInline;
    // The matched pattern as registered ("GET /admin/nodes/{id}"); empty
    // when `reply` is the answer. Valid while the router lives.
    std::string_view pattern;
    Response reply;
  };

  // Finds the route for `req` and fills req.params. Never fails: with a
  // catch-all registered every request gets a handler or a router reply;
  // without one, unknown paths get 404 "404 page not found".
  // Sets req.route to the match's pattern. First, when req.peer is a
  // trusted proxy, takes the client from its headers
  // (TrustedProxies::Apply), so that every handler sees the client.
  Match Find(Request& req) const;

  // The proxies whose X-Forwarded-* headers Find believes; none unless set.
  void SetTrustedProxies(TrustedProxies proxies) { trusted_proxies_ = std::move(proxies); }
  const TrustedProxies& trusted_proxies() const { return trusted_proxies_; }

  // Called with every request and its reply once the reply is produced,
  // router replies and oversized bodies included, on the thread (or lane)
  // that produced it, before the reply is sent; for a route of HandleAsync,
  // on the thread that waited for the answer (the connection's, or
  // Dispatch's caller). Used for the request log.
  using Observer = std::function<void(const Request&, const Response&)>;
  void SetObserver(Observer observer) { observer_ = std::move(observer); }
  const Observer& observer() const { return observer_; }

 private:
  struct Route;
  // Find without setting req.route.
  Match FindRoute(Request& req) const;
  // Parses `pattern` into `route` and adds it; aborts on a bad pattern.
  void Add(std::string_view pattern, std::shared_ptr<Route> route);

  std::vector<std::shared_ptr<const Route>> routes_;
  // Routes without wildcards, by "METHOD /path": a clean request path that
  // names one of them exactly needs no matching at all, as nothing can be
  // more specific than an exact literal.
  std::unordered_map<std::string, std::shared_ptr<const Route>> exact_;
  bool head_routes_ = false;
  std::shared_ptr<const Route> all_;
  Observer observer_;
  TrustedProxies trusted_proxies_;
};

// Returns the reply for `match`, which router.Find(req) gave: its handler's,
// run on the calling thread, or the router's own reply, moved out of it.
// An async handler is called on the calling thread too, which then waits
// for its answer. Either is shown to the router's observer before it is
// returned.
[[nodiscard]] Response Respond(const Router& router, Router::Match& match, Request& req);

// Returns the reply to `req`: Find, then Respond, on the calling thread,
// whatever the route's lane. What the server does with a request between
// reading it and writing the reply; it touches no socket. Not [[nodiscard]]:
// a caller may want only what the handler and the observer do (the log).
Response Dispatch(const Router& router, Request& req);

// Shows `resp`, the reply to `req`, to the router's observer, if one is set:
// for replies the server makes without routing (oversized requests).
void Observe(const Router& router, const Request& req, const Response& resp);

}  // namespace brenlow::http
