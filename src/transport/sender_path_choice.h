// Which path the keyed sender's next frame takes: the stream, or a signed
// datagram. Frames start on the stream and one every probe_period goes as a
// datagram instead; the first datagram the receiver acknowledges moves the
// frames to datagrams. When no datagram has been acknowledged for ack_bound
// while the stream still answers, the frames go back on the stream and one a
// second probes; the first acknowledged probe brings datagrams back. When the
// stream is silent too, the whole path is down and the frames stay on
// datagrams, which resume at once after the outage. Each change is said once
// on the console.
//
// Pure: no socket and no clock; the caller tells it what was sent and what
// came back, with the times. Also keeps the datagrams sent for their
// acknowledgements, for the round trip and loss figures. Used by the
// connection's owner thread only.
#pragma once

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
};

class SenderPathChoice {
 public:
  using Steady = std::chrono::steady_clock;

  explicit SenderPathChoice(PathChoiceSettings settings = {}) : settings_(settings) {}

  enum class Route { Stream, Datagram };
  // Where the frame that leaves at `now` goes; may change the path.
  Route route(Steady::time_point now);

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

  LinkPath path() const { return path_; }

 private:
  struct SentDatagram {
    std::uint64_t counter;
    Steady::time_point sent;
    bool acked;
    // Sent while datagrams carried the frames (not a probe).
    bool carried;
  };

  void fall_back(Steady::time_point now);

  PathChoiceSettings settings_;
  LinkPath path_ = LinkPath::Stream;
  // In counter order, which is the order they were sent.
  std::deque<SentDatagram> sent_;
  std::optional<Steady::time_point> first_probe_;
  std::optional<Steady::time_point> last_probe_;
  std::optional<Steady::time_point> last_ack_;
  std::optional<Steady::time_point> datagram_since_;
  // When the newest genuine answer came as a datagram.
  std::optional<Steady::time_point> last_datagram_answer_;
  // When the stream last brought a genuine answer, and when it first did
  // after a silence of stream_answers_recent.
  std::optional<Steady::time_point> last_stream_answer_;
  std::optional<Steady::time_point> stream_resumed_;
};

}  // namespace vq
