// The absolute age bound: tokens issued by the receiver, echoed in frames.
#include "protocol/freshness_tokens.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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

}  // namespace
