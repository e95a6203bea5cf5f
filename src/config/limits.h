// What one client may ask of the service: the size of an enrollment's text
// members, how many enrollments may wait for a decision, how many failed
// admin sign-ins and how many enrollments an address may make, and how many
// connections the server and one address may hold. Every limit and its default lives
// here, with the fixed terms the service applies them by. Plain values;
// thread-safe to share once built.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace brenlow::config {

// A limit of 0 turns that check off.
inline constexpr uint64_t kNoLimit = 0;

// Node names, hostnames and the like are short; a kilobyte leaves room for
// any real one while keeping a registry of thousands of nodes small.
inline constexpr uint64_t kDefaultMaxFieldBytes = 1024;
// Pending enrollments wait for a person to decide them; a thousand is more
// than anyone reviews, and far fewer than would slow every registry rewrite.
inline constexpr uint64_t kDefaultMaxPending = 1000;
// An administrator mistyping a token fails a few times a minute at most.
inline constexpr uint64_t kDefaultAuthFailuresPerMinute = 30;
// A node enrolls once; a room of them behind one NAT address, a few dozen a
// minute. A rack provisioned from one machine carries the admin token, which
// is not counted.
inline constexpr uint64_t kDefaultEnrollmentsPerMinute = 60;
// Connections open at once: by default three quarters of the process's
// limit on open files (its soft RLIMIT_NOFILE as the process runs), which
// leaves the rest for the registry, the certificate cache and the logs. The
// default is this marker, which `serve` replaces with that number.
inline constexpr uint64_t kMaxConnectionsFromFileLimit = UINT64_MAX;
// Connections open at once from one client (an IPv4 address, an IPv6 /64):
// a browser opens six or so per site and a proxy far more, yet one address
// cannot take the whole server.
inline constexpr uint64_t kDefaultMaxConnectionsPerAddress = 256;

// The sliding window that auth_failures_per_minute counts in.
inline constexpr std::chrono::seconds kAuthFailureWindow{60};
// The sliding window that enrollments_per_minute counts in.
inline constexpr std::chrono::seconds kEnrollmentWindow{60};
// How many client addresses each count (failures, enrollments) remembers,
// so a flood of addresses cannot grow memory without end. The least recent
// is forgotten first, but never one that is turned away: while every one
// remembered is, a new address waits with them.
inline constexpr size_t kMaxTrackedAddresses = 10'000;
// An admin token of at least this many characters (128 bits and more when
// random) cannot be guessed at any rate, so a request that presents it is
// let in even while its address is turned away for failed attempts; a
// shorter one is turned away with the rest.
inline constexpr size_t kUnguessableAdminTokenChars = 32;
// The Retry-After of a refused enrollment: pending nodes leave the queue at
// the pace of a person, so asking again sooner is pointless.
inline constexpr std::chrono::seconds kPendingRetryAfter{60};

struct Limits {
  uint64_t MaxFieldBytes = kDefaultMaxFieldBytes;
  uint64_t MaxPending = kDefaultMaxPending;
  uint64_t AuthFailuresPerMinute = kDefaultAuthFailuresPerMinute;
  uint64_t EnrollmentsPerMinute = kDefaultEnrollmentsPerMinute;
  uint64_t MaxConnections = kMaxConnectionsFromFileLimit;
  uint64_t MaxConnectionsPerAddress = kDefaultMaxConnectionsPerAddress;
};

}  // namespace brenlow::config
