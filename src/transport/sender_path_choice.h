// Which path the keyed sender's next frame takes: the stream, a signed
// datagram, or both. Frames start on the stream and one every probe_period
// goes as a datagram instead; the first datagram the receiver acknowledges
// moves the frames to datagrams. When no datagram has been acknowledged for
// ack_bound while the stream still answers, the frames go back on the stream
// and one a second probes; the first acknowledged probe brings datagrams
// back. When the stream is silent too, the whole path is down and the frames
// stay on datagrams, which resume at once after the outage.
//
// Datagrams that get through only in part: while the stream answers, a
// datagram loss above both_loss_percent over the last second (or the newest
// lost_in_a_row datagrams lost, or no datagram answered for answer_silence)
// sends each frame on both paths (the same
// signed message, so the receiver forwards whichever copy comes first and
// drops the other as not rising). After both_hold on both, the loss over the
// last second decides: still high, the frames go on the stream alone and one
// a second probes (one every 2, 4, up to 8 s after each further such fall
// back), and an acknowledged probe tries both paths again; low, the frames go
// as datagrams alone. Each change is said once on the console.
//
// A datagram counts as lost once a later one is acknowledged, or once it has
// waited loss_judge_after (or one and a half times the latest datagram round
// trip, if longer) without its acknowledgement; a copy that lost the race to its twin
// on the stream counts as lost too, as it did not help.
//
// Pure: no socket and no clock; the caller tells it what was sent and what
// came back, with the times. Also keeps the datagrams sent for their
// acknowledgements, for the round trip and loss figures. Used by the
// connection's owner thread only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "transport/link_health.h"

namespace vq {

struct PathChoiceSettings {
  // While frames go on the stream, one frame per period goes as a datagram
  // instead, to see whether datagrams get through: often at the start, once a
  // second after they did not.
  std::chrono::milliseconds probe_period{250};
  std::chrono::milliseconds blocked_probe_period{1000};
  // Datagrams without an acknowledgement for this long: UDP does not get
  // through (any more), and frames go back to the stream.
  std::chrono::milliseconds ack_bound{1000};
  // A datagram not acknowledged this long after it left counts as lost.
  std::chrono::milliseconds settle{1000};
  // Datagrams remembered for their acknowledgement (20 s at one per 20 ms).
  std::size_t max_tracked = 1024;
  // On the datagram path an answer comes for every frame and with every
  // token (every 50 ms); none for this long means an outage or a burst of
  // losses.
  std::chrono::milliseconds answer_silence{100};
  // The receiver answers on the stream every 50 ms; an answer this recent
  // says the stream works.
  std::chrono::milliseconds stream_answers_recent{250};
  // Datagram loss over loss_window above this share, while the stream
  // answers, sends each frame on both paths; after both_hold on both it
  // decides between the stream alone and datagrams alone.
  double both_loss_percent = 20.0;
  std::chrono::milliseconds loss_window{1000};
  std::chrono::milliseconds both_hold{1000};
  // The least wait for an acknowledgement before a datagram counts as lost.
  std::chrono::milliseconds loss_judge_after{50};
  // Judged datagrams needed for a loss figure to decide anything.
  std::size_t min_judged = 5;
  // On both paths, every this many frames one goes as a datagram alone: the
  // receiver's answers name the newest frame it accepted by either path, so
  // only a datagram without a twin on the stream tells whether datagrams get
  // through. Losing one costs that frame alone; the next goes on both.
  std::uint32_t both_probe_every = 3;
  // This many of the newest judged datagrams lost in a row also send the
  // frames on both paths: at 25 frames a second a loss figure over a second
  // would pass the bound only after the ESP32's failsafe has tripped.
  std::size_t lost_in_a_row = 2;
  // The stream's answers are read with the frames (at least every 50 ms): an
  // answer is read up to this long after it arrived.
  std::chrono::milliseconds stream_read_lag{50};
};

class SenderPathChoice {
 public:
  using Steady = std::chrono::steady_clock;

  explicit SenderPathChoice(PathChoiceSettings settings = {}) : settings_(settings) {}

  enum class Route { Stream, Datagram, Both };
  // Where the frame that leaves at `now` goes; may change the path.
  Route route(Steady::time_point now);
  // Changes the path when the figures up to `now` call for it, without
  // sending anything (between frames, while answers are silent); true when
  // the frames have just moved onto both paths.
  bool review(Steady::time_point now);

  // A datagram with `counter` left at `sent`.
  void datagram_sent(std::uint64_t counter, Steady::time_point sent);
  // An answer naming `counter` arrived at `arrived`: when it names a
  // datagram not acknowledged before, its round trip, and the datagram path
  // takes over (again) if it was not carrying the frames.
  std::optional<std::chrono::microseconds> acknowledged(std::uint64_t counter,
                                                        Steady::time_point arrived);
  // A genuine answer of the session arrived as a datagram, or on the stream.
  void datagram_answered(Steady::time_point arrived);
  void stream_answered(Steady::time_point now);

  // The datagrams that carried frames (not the probes) and left at least
  // `settle` before `now`, since the last call: how many, and how many of
  // them were never acknowledged.
  struct Settled {
    std::uint64_t sent = 0;
    std::uint64_t lost = 0;
  };
  Settled settle(Steady::time_point now);

  // On the datagram path, no answer for answer_silence since the last one
  // (or since the path took over).
  bool answers_silent(Steady::time_point now) const;
  // On the datagram path, the newest datagram has waited for its
  // acknowledgement long enough to count as lost: review() may move the
  // frames onto both paths before the next frame.
  bool review_due(Steady::time_point now) const;

  LinkPath path() const { return path_; }

  // The datagrams that left in loss_window up to `now`, and at or after
  // `from`, as judged at `now`.
  struct Loss {
    std::size_t judged = 0;
    std::size_t lost = 0;
    // Of the newest judged, how many were lost in a row.
    std::size_t lost_in_a_row = 0;
    // When the oldest lost one left, and the oldest of those in a row.
    std::optional<Steady::time_point> oldest_lost;
    std::optional<Steady::time_point> oldest_in_a_row;
    double percent() const {
      return judged == 0 ? 0.0 : 100.0 * static_cast<double>(lost) / static_cast<double>(judged);
    }
  };
  Loss loss(Steady::time_point from, Steady::time_point now) const;

 private:
  struct SentDatagram {
    std::uint64_t counter;
    Steady::time_point sent;
    bool acked;
    // Sent while datagrams carried the frames (not a probe).
    bool carried;
    // Without a twin on the stream: only these tell the datagrams' loss.
    bool alone;
  };

  Route choose(Steady::time_point now);
  void fall_back(Steady::time_point now);
  // Moves between the datagram path and both paths; true when the frames
  // have just moved onto both.
  bool review_loss(Steady::time_point now);
  // The stream brought an answer that arrived after `t`.
  bool stream_answered_after(Steady::time_point t) const;
  // How long a datagram waits for its acknowledgement before it counts as
  // lost.
  Steady::duration judge_after() const;
  Steady::time_point since_stream_returned(Steady::time_point t) const {
    return std::max(t, stream_resumed_.value_or(t));
  }

  PathChoiceSettings settings_;
  LinkPath path_ = LinkPath::Stream;
  // In counter order, which is the order they were sent.
  std::deque<SentDatagram> sent_;
  std::optional<Steady::time_point> first_probe_;
  std::optional<Steady::time_point> last_probe_;
  std::optional<Steady::time_point> last_ack_;
  std::optional<Steady::time_point> datagram_since_;
  std::optional<Steady::time_point> both_since_;
  std::optional<std::chrono::microseconds> last_rtt_;
  // Frames routed since the frames went on both paths, and the latest route.
  std::uint32_t both_frames_ = 0;
  // Falls back to the stream for loss since datagrams last carried the
  // frames alone: each doubles the probe period, up to eight times.
  std::uint32_t loss_fallbacks_ = 0;
  Route last_route_ = Route::Stream;
  // When the newest genuine answer came as a datagram.
  std::optional<Steady::time_point> last_datagram_answer_;
  // When the stream last brought a genuine answer, and when it first did
  // after a silence of stream_answers_recent.
  std::optional<Steady::time_point> last_stream_answer_;
  std::optional<Steady::time_point> stream_resumed_;
};

}  // namespace vq
