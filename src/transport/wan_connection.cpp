// WebSocket client side: connect_wan, the connection used as the sender's
// output, and the lost-link test. The connection puts together its parts,
// each in its own file: the stream with its newest-wins gate
// (sender_stream.*), the set-up (sender_setup.*), the answers and freshness
// tokens (sender_answers.*), the datagram path and its choice
// (sender_datagram_path.*, sender_path_choice.*), the link figures
// (sender_link_figures.*) and the machine's relayed telemetry
// (sender_telemetry.*).

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/console.h"
#include "base/text.h"
#include "transport/sender_answers.h"
#include "transport/sender_datagram_path.h"
#include "transport/sender_link_figures.h"
#include "transport/sender_setup.h"
#include "transport/sender_stream.h"
#include "transport/sender_telemetry.h"
#include "transport/socket_options.h"
#include "transport/wan.h"
#include "url/url.h"

namespace vq {

namespace {

using Steady = std::chrono::steady_clock;

// Each part's settings, in one place.
struct SenderConnectionSettings {
  SenderStreamSettings stream;
  SenderDatagramPathSettings datagrams;
  SenderLinkFiguresSettings figures;
  SenderTelemetrySettings telemetry;
};

class BeastWanConnection : public WanConnection {
 public:
  explicit BeastWanConnection(const SenderConnectionSettings& settings)
      : settings_(settings),
        stream_(settings.stream),
        figures_(settings.figures, Steady::now()),
        telemetry_(settings.telemetry, Steady::now()) {}

  ~BeastWanConnection() override {
    if (datagrams_) datagrams_->close();
  }

  SenderStream& stream() { return stream_; }

  // From here on every frame goes out signed under the session's key, with
  // the newest freshness token the receiver's answers brought.
  void sign_with(const SessionKey& key) { answers_.emplace(SenderAnswersSettings{key}); }

  // What the receiver relays of the machine, as its upgrade answer said, from
  // here on.
  void take_telemetry(const SenderTelemetrySettings& settings) {
    telemetry_ = SenderTelemetry(settings, Steady::now());
  }

  // Keyed: frames may go as datagrams from here on, to the receiver's
  // address and the port number of its listener.
  void open_datagrams(const boost::asio::ip::tcp::endpoint& receiver) {
    datagrams_ = SenderDatagramPath::open(stream_.io(), receiver, settings_.datagrams);
  }

  // From the end of the handshake on, the receiver's messages and pongs are
  // taken in whenever the io_context runs.
  void start_reading() {
    figures_.restart(Steady::now());
    stream_.start_reading(
        [this](std::span<const std::uint8_t> message) { take_stream_message(message); },
        [this](std::uint64_t number) { figures_.pong_received(number, Steady::now()); });
  }

  // Newest wins: a frame that finds TCP still holding unsent bytes, or too
  // many frames unacknowledged, or a write still pending, is not handed
  // over; the next send (a keepalive at most 50 ms later) carries the newer
  // frame instead. After a stall only the few frames already in flight and
  // then the newest arrive, never the backlog. The bytes of each message are
  // exactly what they would be without this.
  Status send_frame(const EncodedFrame& frame) override {
    // Datagrams first: the kernel dates each at its arrival, so a telemetry
    // that came both ways is taken with its true time, and its copy on the
    // stream, read only now, is dropped as not newer.
    read_datagrams();
    stream_.poll();
    if (stream_.ended()) return fail(stream_.ended_error());
    const Steady::time_point now = Steady::now();
    telemetry_.tick(now);
    settle_datagrams(now);
    ask_for_prompt_acks(stream_.tcp());
    const std::optional<TcpFigures> figures = sample_figures(now);
    figures_.watch_round_trip(now);
    if (awaiting_first_token()) {
      // The receiver would drop a frame without a token; the first answer
      // (sent with ACCEPT) sends the newest one held here.
      held_ = frame;
      return ok();
    }
    const SenderPathChoice::Route route =
        datagrams_ ? datagrams_->choice().route(now) : SenderPathChoice::Route::Stream;
    if (datagrams_) figures_.set_path(datagrams_->choice().path());
    if (route == SenderPathChoice::Route::Datagram) {
      // What the stream held back is older than this frame: a close must
      // not send it after this one.
      held_.reset();
      send_datagram(frame);
      ping_if_due();
      return ok();
    }
    // On both paths the stream carries the same signed message as the
    // datagram: one counter, so the receiver forwards the first copy and
    // drops the other as not rising.
    std::optional<SignedFrame> both;
    if (route == SenderPathChoice::Route::Both) both = send_datagram(frame);
    if (stream_.writing() || !stream_.room_for_frame(figures)) {
      stream_.superseded();
      // Held so that a close still delivers the newest frame.
      held_ = frame;
      if (both) ping_if_due();
      return ok();
    }
    held_.reset();
    if (both) {
      stream_.start_write(*both);
    } else {
      write_frame(frame);
    }
    // The write goes straight into the socket when there is room; only a
    // stalled path leaves it pending.
    stream_.poll();
    if (stream_.write_failed()) return fail(stream_.failed_write_error());
    ping_if_due();
    return ok();
  }

  // After an outage the receiver's next answer brings a fresh token; the
  // newest frame goes out with it at once instead of with the next frame or
  // keepalive (up to 50 ms later), which would carry the token too.
  // So does a datagram that is overdue: once it counts as lost, the frames
  // may have to go on the stream too, and the sooner the better.
  std::optional<std::chrono::milliseconds> service_within() const override {
    const Steady::time_point now = Steady::now();
    if (!answers_silent(now) && !review_due(now)) return std::nullopt;
    return settings_.datagrams.silence_service_period;
  }

  Status service() override {
    stream_.poll();
    if (stream_.ended()) return fail(stream_.ended_error());
    telemetry_.tick(Steady::now());
    const bool silent = answers_silent(Steady::now());
    if (!silent && !review_due(Steady::now())) return ok();
    read_datagrams();
    const bool doubled = datagrams_->choice().review(Steady::now());
    figures_.set_path(datagrams_->choice().path());
    if (doubled) {
      // Datagrams stopped getting through while the stream answers: the
      // newest frame goes on the stream now rather than with the next one.
      const std::optional<EncodedFrame> newest = datagrams_->last_frame();
      if (newest && !stream_.writing() && stream_.room_for_frame(read_figures())) {
        write_frame(*newest);
        stream_.poll();
        if (stream_.write_failed()) return fail(stream_.failed_write_error());
      }
      return ok();
    }
    if (silent && datagrams_->choice().path() == LinkPath::Datagram) {
      const std::optional<EncodedFrame> again =
          datagrams_->resend_due(answers_->token_number(), Steady::now());
      if (again) send_datagram(*again);
    }
    return ok();
  }

  void close() override {
    // A normal end must not lose the operator's last command to newest-wins:
    // the held frame goes out, after the write in progress, before the close.
    stream_.close([this](Steady::time_point deadline) { flush_held(deadline); });
    if (datagrams_) datagrams_->close();
  }

  LinkHealth health() const override { return figures_.health(Steady::now()); }
  MachineReport machine(MonoTime now) const override { return telemetry_.report(now); }

 private:
  void flush_held(Steady::time_point deadline) {
    if (!held_ || stream_.write_failed() || awaiting_first_token()) return;
    stream_.finish_write(deadline);
    if (stream_.writing() || stream_.ended()) return;
    const EncodedFrame frame = *held_;
    held_.reset();
    write_frame(frame);
    stream_.run_until_or(deadline, [this] { return !stream_.writing(); });
  }

  // One frame message on the stream: signed on a keyed link.
  void write_frame(const EncodedFrame& frame) {
    telemetry_.frame_sent(frame, MonoClock::now());
    if (answers_) {
      stream_.start_write(answers_->sign(frame, MonoClock::now()));
    } else {
      stream_.start_write(frame);
    }
  }

  // Returns the signed message it sent.
  SignedFrame send_datagram(const EncodedFrame& frame) {
    const SignedFrame message = answers_->sign(frame, MonoClock::now());
    telemetry_.frame_sent(frame, MonoClock::now());
    datagrams_->send(message, frame, answers_->last_counter(), answers_->token_number());
    return message;
  }

  // The kernel's figures, read before every frame (TCP_INFO and, on Linux,
  // the output queue: two system calls); on the datagram path its own
  // acknowledgements give the link figures.
  std::optional<TcpFigures> sample_figures(Steady::time_point now) {
    const std::optional<TcpFigures> figures = read_figures();
    if (figures) figures_.tcp_sampled(now, *figures, !carried_by_datagrams());
    return figures;
  }

  std::optional<TcpFigures> read_figures() {
    Result<TcpFigures> figures = read_tcp_figures(stream_.tcp());
    if (!figures) return std::nullopt;
    return *figures;
  }

  bool carried_by_datagrams() const {
    return datagrams_ && datagrams_->choice().path() == LinkPath::Datagram;
  }

  // On the datagram path, no answer for a while (see PathChoiceSettings).
  bool answers_silent(Steady::time_point now) const {
    return datagrams_ && datagrams_->choice().answers_silent(now);
  }
  bool review_due(Steady::time_point now) const {
    return datagrams_ && datagrams_->choice().review_due(now);
  }

  // Datagrams past their settling time count for the loss figure.
  void settle_datagrams(Steady::time_point now) {
    if (!datagrams_) return;
    const SenderPathChoice::Settled settled = datagrams_->choice().settle(now);
    figures_.datagrams_settled(settled.sent, settled.lost);
  }

  // What the receiver sent on the stream: its answers, and the machine's
  // telemetry, which the telemetry part checks (anything else it counts and
  // drops).
  void take_stream_message(std::span<const std::uint8_t> message) {
    const std::optional<Answer> answer =
        answers_ ? answers_->read(message) : std::optional<Answer>();
    if (!answer) {
      telemetry_.take(message, Steady::now());
      return;
    }
    if (datagrams_) datagrams_->choice().stream_answered(Steady::now());
    take_answer(*answer);
  }

  // The answers that came as datagrams since the last send; each is placed
  // at its arrival, so the round trip it closes is true to the moment.
  void read_datagrams() {
    if (!datagrams_) return;
    datagrams_->read([this](std::span<const std::uint8_t> datagram, Steady::time_point arrived) {
      const std::optional<Answer> answer = answers_->read(datagram);
      if (!answer) {
        telemetry_.take(datagram, arrived);
        return;
      }
      SenderPathChoice& choice = datagrams_->choice();
      choice.datagram_answered(arrived);
      take_answer(*answer);
      const std::optional<std::chrono::microseconds> rtt =
          choice.acknowledged(answer->last_counter, arrived);
      figures_.set_path(choice.path());
      // On both paths the stream carries every frame and the kernel's
      // figures are the link's; an answer then may name a frame whose
      // datagram was lost but whose twin came on the stream.
      if (rtt && choice.path() != LinkPath::Both) figures_.round_trip_measured(arrived, *rtt);
    });
  }

  // Only a newer token replaces the one held; the first sends the frame
  // held back until then.
  void take_answer(const Answer& answer) {
    const SenderAnswers::Taken taken = answers_->take(answer);
    if (taken == SenderAnswers::Taken::Older) return;
    figures_.set_age_bound(*answers_->age_bound());
    if (taken == SenderAnswers::Taken::First && held_ && !stream_.writing() &&
        !stream_.write_failed()) {
      const EncodedFrame frame = *held_;
      held_.reset();
      write_frame(frame);
    }
  }

  // Keyed, and no answer has brought a token yet.
  bool awaiting_first_token() const { return answers_ && answers_->awaiting_first_token(); }

  // Sent after a frame, so that a ping never holds a frame back.
  void ping_if_due() {
    const Steady::time_point now = Steady::now();
    if (stream_.ping_in_flight() || !figures_.ping_due(now)) return;
    stream_.ping(figures_.ping_sent(now));
  }

  SenderConnectionSettings settings_;
  SenderStream stream_;
  SenderLinkFigures figures_;
  SenderTelemetry telemetry_;
  // Keyed only.
  std::optional<SenderAnswers> answers_;
  // Keyed, and datagrams not turned off, and a UDP socket opened.
  std::optional<SenderDatagramPath> datagrams_;
  // The newest frame newest-wins kept back, until a later send or the close.
  std::optional<EncodedFrame> held_;
};

}  // namespace

std::string format_endpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
  const boost::asio::ip::address address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

bool is_connection_error(const Error& error) {
  const std::string text = ascii_lower(error.text());
  for (std::string_view marker : {"connection", "closed", "broken pipe", "reset", "timed out"}) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

Result<std::unique_ptr<WanConnection>> connect_wan(const WanClientSettings& settings) {
  if (!settings.url) return fail("--wan-send requires a URL");
  Result<url::Url> parsed = url::Url::parse(*settings.url);
  if (!parsed) return fail(parsed.error());
  const url::Url& url = *parsed;

  const std::optional<std::string> host = url.host();
  if (!host || host->empty()) return fail("missing host in --wan-send URL");
  const std::optional<std::uint16_t> port = url.port_or_known_default();
  if (!port) return fail("missing port in --wan-send URL");

  SenderSetupSettings setup_settings;
  setup_settings.host = *host;
  setup_settings.port = *port;
  setup_settings.url_text = *settings.url;
  setup_settings.host_and_port = url.host_and_port();
  setup_settings.request_target = url.pathname() + url.search();
  setup_settings.link_key = settings.link_key;
  setup_settings.connect_bound = kWanConnectBound;

  SenderConnectionSettings parts;
  parts.stream.frame_payload = settings.link_key ? kSignedFrameSize : kFrameSize;
  auto connection = std::make_unique<BeastWanConnection>(parts);
  Result<SenderSetup> setup = set_up_sender_stream(connection->stream(), setup_settings);
  if (!setup) return fail(setup.error());
  SenderTelemetrySettings telemetry = parts.telemetry;
  telemetry.feed = setup->telemetry_offered.value_or(false) ? MachineFeed::Offered
                                                            : MachineFeed::NotOfferedByReceiver;
  telemetry.session_key = setup->session_key;
  connection->take_telemetry(telemetry);
  if (setup->session_key) {
    connection->sign_with(*setup->session_key);
    out_line("link: authenticated (key {})", key_id(*settings.link_key));
    if (settings.datagrams) connection->open_datagrams(setup->remote);
  }
  connection->start_reading();
  out_line("WebSocket client handshake completed.");
  return std::unique_ptr<WanConnection>(std::move(connection));
}

}  // namespace vq
