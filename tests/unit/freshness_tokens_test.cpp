// The absolute age bound: tokens issued by the receiver, echoed in frames.
#include "protocol/freshness_tokens.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "protocol/frame.h"

namespace {

using namespace std::chrono_literals;
using vq::AgeVerdict;
using vq::FreshnessToken;
using vq::TokenBook;

const vq::MonoTime t0{std::chrono::seconds(1000)};

TEST(TokenBook, NumbersRiseAndTheNewestIsDueAfterThePeriod) {
  TokenBook book;
  EXPECT_EQ(book.newest(), FreshnessToken{});
  EXPECT_TRUE(book.due(t0));
  const FreshnessToken first = book.issue(t0, 0xabc);
  EXPECT_EQ(first, (FreshnessToken{1, 0xabc}));
  EXPECT_FALSE(book.due(t0 + 49ms));
  EXPECT_TRUE(book.due(t0 + 50ms));
  const FreshnessToken second = book.issue(t0 + 50ms, 0xdef);
  EXPECT_EQ(second.number, 2u);
  EXPECT_EQ(book.newest(), second);
  EXPECT_EQ(book.age(first, t0 + 70ms), std::chrono::microseconds(70ms));
  EXPECT_EQ(book.age(second, t0 + 70ms), std::chrono::microseconds(20ms));
}

// Each case: which token the frame carries and when it arrives; the bound is
// 500 ms.
TEST(TokenBook, OnlyKnownTokensWithinTheBoundPass) {
  TokenBook book;
  for (int i = 0; i < 400; ++i) book.issue(t0 + i * 50ms, 1000u + static_cast<unsigned>(i));
  // Token number n was issued at t0 + (n - 1) * 50 ms with value 999 + n.
  const auto token = [](std::uint64_t n) { return FreshnessToken{n, 999 + n}; };
  const vq::MonoTime now = t0 + 399 * 50ms + 10ms;
  struct Case {
    const char* name;
    FreshnessToken token;
    AgeVerdict verdict;
  };
  const Case cases[] = {
      {"newest", token(400), AgeVerdict::Fresh},
      {"exactly_at_the_bound", FreshnessToken{390, 999 + 390}, AgeVerdict::Fresh},
      {"just_beyond_the_bound", token(389), AgeVerdict::TooOld},
      {"forgotten", token(100), AgeVerdict::TooOld},
      {"never_issued", token(401), AgeVerdict::TooOld},
      {"wrong_value", FreshnessToken{400, 1}, AgeVerdict::TooOld},
      {"none_yet", FreshnessToken{}, AgeVerdict::NoToken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Token 390 was issued 10 * 50 ms + 10 ms = 510 ms ago at `now`; judge
    // it 10 ms earlier so it sits exactly on the bound.
    const vq::MonoTime at = std::string(c.name) == "exactly_at_the_bound" ? now - 10ms : now;
    EXPECT_EQ(vq::check_token_age(book, c.token, at, 500ms).verdict, c.verdict);
  }
}

// The datagram checks that cost no MAC: each case is one message against a
// session whose verifier accepted counter 5000 and whose book issued tokens
// 1..600 (1..88 forgotten); the tag is right in every case but `bad_tag`,
// which the screen lets through for the verifier to catch.
TEST(ScreenSignedDatagram, DropsJunkBeforeAnyMacByItsReason) {
  const vq::SessionKey key{vq::crypto::HmacKey{0x17}};
  vq::FrameVerifier verifier(key);
  TokenBook book;
  for (int i = 0; i < 600; ++i) book.issue(t0 + i * 10ms, 7u);
  const vq::EncodedFrame frame = vq::encode_frame(vq::CommandFrame{.seq = 1});
  const auto message = [&](std::uint64_t counter, std::uint64_t number) {
    const vq::SignedFrame signed_frame =
        vq::sign_frame(key, frame, counter, FreshnessToken{number, 7});
    return std::vector<std::uint8_t>(signed_frame.begin(), signed_frame.end());
  };
  const std::vector<std::uint8_t> first = message(5000, 600);
  ASSERT_TRUE(std::holds_alternative<vq::VerifiedFrame>(verifier.verify(first)));
  EXPECT_EQ(verifier.newest_counter(), std::optional<std::uint64_t>(5000));

  std::vector<std::uint8_t> bad_tag = message(5001, 600);
  bad_tag.back() ^= 0x01;
  std::vector<std::uint8_t> longer = message(5001, 600);
  longer.push_back(0);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<vq::FrameDrop> drop;
  };
  const Case cases[] = {
      {"fresh", message(5001, 600), std::nullopt},
      {"oldest_kept_token", message(5001, 89), std::nullopt},
      {"bad_tag", bad_tag, std::nullopt},
      {"empty", {}, vq::FrameDrop::WrongSize},
      {"one_byte_short", std::vector<std::uint8_t>(first.begin(), first.end() - 1),
       vq::FrameDrop::WrongSize},
      {"one_byte_long", longer, vq::FrameDrop::WrongSize},
      {"no_token", message(5001, 0), vq::FrameDrop::BadTag},
      {"token_never_issued", message(5001, 601), vq::FrameDrop::BadTag},
      {"token_far_above", message(5001, ~std::uint64_t{0}), vq::FrameDrop::BadTag},
      {"token_forgotten", message(5001, 88), vq::FrameDrop::CounterNotRising},
      {"counter_equal", message(5000, 600), vq::FrameDrop::CounterNotRising},
      {"counter_lower", message(4000, 600), vq::FrameDrop::CounterNotRising},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vq::screen_signed_datagram(verifier, book, c.bytes), c.drop);
  }
  // The screen reads only; the verifier still judges the one that passed.
  EXPECT_TRUE(std::holds_alternative<vq::VerifiedFrame>(verifier.verify(message(5001, 600))));
}

}  // namespace
