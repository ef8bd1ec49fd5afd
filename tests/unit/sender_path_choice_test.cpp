// The keyed sender's choice of path, on a simulated link with a fake clock:
// frames every 40 ms, the receiver's answers on the stream every 50 ms, a
// datagram answer for each frame it accepts (by either path, while datagrams
// come) and with every token, and a table of loss patterns that start 2 s in.
#include "transport/sender_path_choice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/console.h"
#include "support/param_names.h"

namespace vq {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Time = SenderPathChoice::Steady::time_point;

constexpr milliseconds kOnset{2000};
constexpr milliseconds kFramePeriod{40};
constexpr milliseconds kTokenPeriod{50};

struct LossCase {
  const char* name;
  milliseconds round_trip;
  // Of the datagrams sent from the onset on, numbered from 0: lost on the
  // way to the receiver.
  bool (*lost)(int index, milliseconds since_onset);
  // The receiver's answers by datagram are lost (from the onset on).
  bool (*answers_lost)(milliseconds since_onset);
  // The stream carries nothing either way (from the onset on).
  bool (*stream_dark)(milliseconds since_onset);
  milliseconds run_for;
  // The paths taken from the start, in order; any later path must be one of
  // `then`.
  std::vector<LinkPath> paths;
  std::vector<LinkPath> then;
  // The frames went on both paths within this long of the onset.
  std::optional<milliseconds> both_within;
};

bool never(int, milliseconds) {
  return false;
}
bool never_at(milliseconds) {
  return false;
}

const LossCase kLossCases[] = {
    {"clean path",
     20ms,
     never,
     never_at,
     never_at,
     6s,
     {LinkPath::Stream, LinkPath::Datagram},
     {},
     std::nullopt},
    {"one in ten lost",
     20ms,
     [](int i, milliseconds) { return i % 10 == 0; },
     never_at,
     never_at,
     6s,
     {LinkPath::Stream, LinkPath::Datagram},
     {},
     std::nullopt},
    {"three in ten lost, never two in a row",
     20ms,
     [](int i, milliseconds) { return i % 10 == 0 || i % 10 == 3 || i % 10 == 6; },
     never_at,
     never_at,
     8s,
     {LinkPath::Stream, LinkPath::Datagram, LinkPath::Both, LinkPath::StreamDatagramLoss},
     {LinkPath::Both, LinkPath::StreamDatagramLoss},
     1500ms},
    {"six in ten lost",
     20ms,
     [](int i, milliseconds) { return i % 10 < 6; },
     never_at,
     never_at,
     8s,
     {LinkPath::Stream, LinkPath::Datagram, LinkPath::Both, LinkPath::StreamDatagramLoss},
     {LinkPath::Both, LinkPath::StreamDatagramLoss},
     150ms},
    {"six in ten lost on a 100 ms round trip",
     100ms,
     [](int i, milliseconds) { return i % 10 < 6; },
     never_at,
     never_at,
     8s,
     {LinkPath::Stream, LinkPath::Datagram, LinkPath::Both, LinkPath::StreamDatagramLoss},
     {LinkPath::Both, LinkPath::StreamDatagramLoss},
     250ms},
    {"six in ten lost for 3 s, then none",
     20ms,
     [](int i, milliseconds since) { return since < 3s && i % 10 < 6; },
     never_at,
     never_at,
     9s,
     {LinkPath::Stream, LinkPath::Datagram, LinkPath::Both, LinkPath::StreamDatagramLoss},
     {LinkPath::Both, LinkPath::StreamDatagramLoss, LinkPath::Datagram},
     150ms},
    {"a 200 ms burst",
     20ms,
     [](int, milliseconds since) { return since < 200ms; },
     never_at,
     never_at,
     6s,
     {LinkPath::Stream, LinkPath::Datagram, LinkPath::Both, LinkPath::Datagram},
     {},
     150ms},
    {"answers lost for 200 ms",
     20ms,
     never,
     [](milliseconds since) { return since < 200ms; },
     never_at,
     6s,
     {LinkPath::Stream, LinkPath::Datagram, LinkPath::Both, LinkPath::Datagram},
     {},
     150ms},
    {"UDP blocked",
     20ms,
     [](int, milliseconds) { return true; },
     [](milliseconds) { return true; },
     never_at,
     6s,
     {LinkPath::Stream, LinkPath::Datagram, LinkPath::Both, LinkPath::StreamUdpBlocked},
     {},
     150ms},
    // The stream is no way round an outage of the whole path: the frames
    // stay on datagrams, which resume first.
    {"whole path dark for 2 s",
     20ms,
     [](int, milliseconds since) { return since < 2s; },
     [](milliseconds since) { return since < 2s; },
     [](milliseconds since) { return since < 2s; },
     6s,
     {LinkPath::Stream, LinkPath::Datagram},
     {},
     std::nullopt},
};

// The line each change says.
std::string line_for(LinkPath path) {
  switch (path) {
    case LinkPath::Datagram:
      return "datagram";  // "frames as datagrams ..." or "path: datagram (...)"
    case LinkPath::Both:
      return "path: both (";
    case LinkPath::StreamUdpBlocked:
      return "frames on the stream: no datagram acknowledged for 1 s";
    case LinkPath::StreamDatagramLoss:
      return "path: stream (datagram loss ";
    case LinkPath::Stream:
      break;
  }
  return "?";
}

void PrintTo(const LossCase& c, std::ostream* os) {
  *os << c.name;
}

class PathChoiceLossTest : public ::testing::TestWithParam<LossCase> {};

TEST_P(PathChoiceLossTest, TakesThePathsOfItsLossPatternAndSaysEachChangeOnce) {
  const LossCase& c = GetParam();
  CapturingConsole console;
  ScopedThreadConsole scoped(&console);
  SenderPathChoice choice;
  const Time t0{};

  struct Pending {
    Time at;
    std::uint64_t counter;
  };
  std::vector<Pending> answers;
  std::uint64_t counter = 0;
  std::uint64_t accepted = 0;  // the receiver's newest accepted counter
  std::optional<Time> receiver_datagram;
  int index = 0;
  std::vector<LinkPath> paths{choice.path()};
  std::optional<milliseconds> both_at;
  const auto one_way = c.round_trip / 2;

  for (milliseconds t{0}; t <= c.run_for; t += 5ms) {
    const Time now = t0 + t;
    const bool after = t >= kOnset;
    const milliseconds since = after ? t - kOnset : 0ms;
    const bool stream_dark = after && c.stream_dark(since);
    const bool answers_lost = after && c.answers_lost(since);
    // Answers that have arrived, oldest first.
    std::sort(answers.begin(), answers.end(),
              [](const Pending& a, const Pending& b) { return a.at < b.at; });
    while (!answers.empty() && answers.front().at <= now) {
      choice.datagram_answered(answers.front().at);
      choice.acknowledged(answers.front().counter, answers.front().at);
      answers.erase(answers.begin());
    }
    if (t.count() % kTokenPeriod.count() == 0) {
      if (!stream_dark) choice.stream_answered(now);
      // While datagrams came within a second, each token goes that way too.
      if (receiver_datagram && now - *receiver_datagram < 1s && !answers_lost) {
        answers.push_back({now + one_way, accepted});
      }
    }
    if (t.count() % kFramePeriod.count() == 0) {
      choice.settle(now);
      const SenderPathChoice::Route route = choice.route(now);
      const std::uint64_t frame = ++counter;
      if (route != SenderPathChoice::Route::Stream) {
        choice.datagram_sent(frame, now);
        const bool lost = after && c.lost(index++, since);
        if (!lost) {
          receiver_datagram = now + one_way;
          if (frame > accepted) {
            accepted = frame;
            if (!answers_lost) answers.push_back({now + c.round_trip, frame});
          }
        }
      }
      // The twin on the stream, when the datagram did not come first: the
      // receiver answers it on the stream, and by datagram too while
      // datagrams come.
      if (route != SenderPathChoice::Route::Datagram && !stream_dark && frame > accepted) {
        accepted = frame;
        if (receiver_datagram && now - *receiver_datagram < 1s && !answers_lost) {
          answers.push_back({now + c.round_trip, frame});
        }
      }
    } else if (choice.answers_silent(now) || choice.review_due(now)) {
      // As the connection's service() between frames.
      choice.review(now);
    }
    if (choice.path() != paths.back()) {
      paths.push_back(choice.path());
      if (choice.path() == LinkPath::Both && !both_at && after) both_at = since;
    }
  }

  ASSERT_GE(paths.size(), c.paths.size()) << c.name;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i < c.paths.size()) {
      EXPECT_EQ(paths[i], c.paths[i]) << "path number " << i << " of:\n" << console.out();
    } else {
      EXPECT_NE(std::find(c.then.begin(), c.then.end(), paths[i]), c.then.end())
          << "path number " << i << " of:\n"
          << console.out();
    }
  }
  // One line per change, in order, and none besides.
  const std::string out = console.out();
  EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')), paths.size() - 1)
      << out;
  std::size_t from = 0;
  for (std::size_t i = 1; i < paths.size(); ++i) {
    const std::size_t end = out.find('\n', from);
    ASSERT_NE(end, std::string::npos) << out;
    EXPECT_NE(out.substr(from, end - from).find(line_for(paths[i])), std::string::npos)
        << "line " << i << " of:\n"
        << out;
    from = end + 1;
  }
  if (c.both_within) {
    ASSERT_TRUE(both_at.has_value());
    EXPECT_LE(*both_at, *c.both_within);
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, PathChoiceLossTest, ::testing::ValuesIn(kLossCases),
                         vqtest::param_names(kLossCases, &LossCase::name));

// The link figures take their loss from the datagrams only while datagrams
// alone carry the frames: on both paths a copy that lost the race to its twin
// on the stream is no loss of the link's.
TEST(PathChoiceFigures, OnlyDatagramsThatAloneCarriedFramesCountForTheLossFigure) {
  CapturingConsole console;
  ScopedThreadConsole scoped(&console);
  SenderPathChoice choice;
  const Time t0{};
  choice.stream_answered(t0);
  choice.route(t0);  // the first frame goes on the stream
  ASSERT_EQ(choice.route(t0 + 250ms), SenderPathChoice::Route::Datagram);
  choice.datagram_sent(1, t0 + 250ms);  // a probe
  ASSERT_TRUE(choice.acknowledged(1, t0 + 270ms).has_value());
  ASSERT_EQ(choice.path(), LinkPath::Datagram);
  // Carried: two acknowledged, one lost.
  choice.datagram_sent(2, t0 + 300ms);
  choice.datagram_sent(3, t0 + 340ms);
  choice.datagram_sent(4, t0 + 380ms);
  choice.acknowledged(2, t0 + 320ms);
  choice.acknowledged(4, t0 + 400ms);
  choice.datagram_answered(t0 + 400ms);
  choice.stream_answered(t0 + 400ms);
  // Two lost in a row move the frames onto both paths.
  choice.datagram_sent(5, t0 + 420ms);
  choice.datagram_sent(6, t0 + 460ms);
  choice.stream_answered(t0 + 450ms);
  // Only an answer on the stream read well after they went missing says the
  // stream works while datagrams do not.
  ASSERT_EQ(choice.route(t0 + 500ms), SenderPathChoice::Route::Datagram);
  choice.stream_answered(t0 + 530ms);
  ASSERT_EQ(choice.route(t0 + 540ms), SenderPathChoice::Route::Both);
  choice.datagram_sent(7, t0 + 540ms);  // one of both copies, never acknowledged

  const SenderPathChoice::Settled settled = choice.settle(t0 + 3s);
  EXPECT_EQ(settled.sent, 5U);  // 2 to 6; not the probe, not the copy on both
  EXPECT_EQ(settled.lost, 3U);
  EXPECT_EQ(choice.acknowledged(1, t0 + 3s), std::nullopt) << "forgotten once settled";
}

}  // namespace
}  // namespace vq
