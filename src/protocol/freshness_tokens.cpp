/*
 * Keeps issued tokens in a ring with their issue times and uses them to bound how old a signed
 * frame can be. A token's number modulo kKept picks its slot, so each new token overwrites the one
 * kKept numbers before it. Datagrams can be screened by token number and counter before a MAC is
 * computed, and the age check turns a token's age into a verdict.
 */
#include "protocol/freshness_tokens.h"

namespace vq {

FreshnessToken TokenBook::issue(MonoTime now, std::uint64_t value) {
  const FreshnessToken token{next_number_++, value};
  entries_[token.number % kKept] = Entry{token, now};
  return token;
}

FreshnessToken TokenBook::newest() const {
  // Numbering starts at 1, so a next number of 1 means that nothing has been issued.
  if (next_number_ == 1) return {};
  return entries_[(next_number_ - 1) % kKept].token;
}

bool TokenBook::due(MonoTime now) const {
  if (next_number_ == 1) return true;
  return now - entries_[(next_number_ - 1) % kKept].issued >= kTokenPeriod;
}

std::optional<std::chrono::microseconds> TokenBook::age(const FreshnessToken& token,
                                                        MonoTime now) const {
  if (token.number == 0 || token.number >= next_number_) return std::nullopt;
  const Entry& entry = entries_[token.number % kKept];
  // A slot reused by a later token no longer knows this one.
  if (entry.token != token) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::microseconds>(now - entry.issued);
  return age.count() < 0 ? std::chrono::microseconds(0) : age;
}

bool TokenBook::keeps_number(std::uint64_t number) const {
  if (number == 0 || number >= next_number_) return false;
  // With next_number_ at 600, numbers 88 to 599 are kept; 87 is 513 behind and its slot has been
  // reused.
  return next_number_ - number <= kKept;
}

std::optional<FrameDrop> screen_signed_datagram(const FrameVerifier& verifier,
                                                const TokenBook& book,
                                                std::span<const std::uint8_t> message) {
  if (message.size() != kSignedFrameSize) return FrameDrop::WrongSize;
  const std::uint64_t number = signed_frame_token_number(message);
  if (!book.keeps_number(number)) {
    const bool issued = number != 0 && number < book.newest().number + 1;
    return issued ? FrameDrop::CounterNotRising : FrameDrop::BadTag;
  }
  const std::optional<std::uint64_t> newest = verifier.newest_counter();
  // The counter is not authenticated yet, so this only discards early; verify() repeats the
  // comparison after checking the tag.
  if (newest && signed_frame_counter(message) <= *newest) return FrameDrop::CounterNotRising;
  return std::nullopt;
}

AgeCheck check_token_age(const TokenBook& book, const FreshnessToken& token, MonoTime now,
                         std::chrono::milliseconds bound) {
  AgeCheck check;
  if (token.number == 0) {
    check.verdict = AgeVerdict::NoToken;
    return check;
  }
  check.token_age = book.age(token, now);
  // A token this book does not know is older than anything it keeps.
  if (!check.token_age || *check.token_age > bound) check.verdict = AgeVerdict::TooOld;
  return check;
}

}  // namespace vq
