// The receiver's freshness tokens: the absolute age bound of the keyed link.
//
// The receiver issues a new random token at least every kTokenPeriod and
// sends it to the sender in its answers; the sender signs the newest token it
// holds into every frame. A frame can only have been signed after its token
// was issued, so its age on arrival is at most the token's age, whatever the
// clocks of the two ends say and whatever the path did to it. A frame is
// forwarded only when its token is at most the bound old; before the first
// token comes back, nothing is.
//
// TokenBook remembers the tokens of one session with their issue times. Pure
// (times and random values are given); one instance per session, one thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/clock.h"
#include "protocol/link_auth.h"

namespace vq {

// How often the receiver issues a token (and so answers at the least).
inline constexpr std::chrono::milliseconds kTokenPeriod{50};
// The default and the largest --max-round-trip.
inline constexpr std::chrono::milliseconds kDefaultMaxRoundTrip{500};
inline constexpr std::chrono::milliseconds kLargestMaxRoundTrip{5000};

class TokenBook {
 public:
  // Tokens kept: more than the largest bound's worth at kTokenPeriod, with
  // room for the receiver's address challenges (each one more token).
  static constexpr std::size_t kKept = 512;
  static_assert(kKept * kTokenPeriod > kLargestMaxRoundTrip);

  // A new token, numbered one above the previous, with the given random value.
  FreshnessToken issue(MonoTime now, std::uint64_t value);
  // The newest token; number 0 before the first.
  FreshnessToken newest() const;
  // When due at `now`: none issued yet, or the newest is kTokenPeriod old.
  bool due(MonoTime now) const;
  // The token's age at `now`; none when this book never issued it or has
  // forgotten it (number 0, unknown number, wrong value).
  std::optional<std::chrono::microseconds> age(const FreshnessToken& token, MonoTime now) const;
  // Whether `number` is among the numbers this book still keeps (the value
  // is not looked at).
  bool keeps_number(std::uint64_t number) const;

 private:
  struct Entry {
    FreshnessToken token;
    MonoTime issued{};
  };
  std::array<Entry, kKept> entries_{};
  std::uint64_t next_number_ = 1;
};

// Why a verified frame did not pass the age bound.
enum class AgeVerdict { Fresh, NoToken, TooOld };

struct AgeCheck {
  AgeVerdict verdict = AgeVerdict::Fresh;
  // The token's age when known.
  std::optional<std::chrono::microseconds> token_age;
};

// The checks of a signed frame message that cost no MAC, for datagrams,
// which anyone can send as fast as they like: the size, a token number among
// those `book` keeps, a counter above the newest `verifier` accepted. The
// reason to count a drop by, or none when the message goes on to the
// verifier. A token number never issued (0, or above the newest) counts as
// forged; one the book has forgotten, like a counter not rising, as late.
std::optional<FrameDrop> screen_signed_datagram(const FrameVerifier& verifier,
                                                const TokenBook& book,
                                                std::span<const std::uint8_t> message);

AgeCheck check_token_age(const TokenBook& book, const FreshnessToken& token, MonoTime now,
                         std::chrono::milliseconds bound);

}  // namespace vq
