// What one client may ask of the service: the size of an enrollment's text
// members, how many enrollments may wait for a decision, and how many failed
// admin sign-ins and how many enrollments an address may make. Every limit and its default lives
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
// The leading bits that make one IPv6 client: a host's interface identifier
// is its own to change, the /64 network is what it is given.
inline constexpr int kIPv6ClientPrefixBits = 64;
// The Retry-After of a refused enrollment: pending nodes leave the queue at
// the pace of a person, so asking again sooner is pointless.
inline constexpr std::chrono::seconds kPendingRetryAfter{60};

struct Limits {
  uint64_t MaxFieldBytes = kDefaultMaxFieldBytes;
  uint64_t MaxPending = kDefaultMaxPending;
  uint64_t AuthFailuresPerMinute = kDefaultAuthFailuresPerMinute;
  uint64_t EnrollmentsPerMinute = kDefaultEnrollmentsPerMinute;
};

}  // namespace brenlow::config
