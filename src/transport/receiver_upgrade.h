// The receiver's first step on a connection: read the HTTP upgrade request
// (bounded in size and time), decide how to answer it, and write the refusals.
//
// ReceiverUpgrade belongs to one connection and runs on the receiver's thread;
// the caller keeps it alive until each completion handler has run.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "transport/beast_headers.h"

namespace vq {

// An upgrade request is a few hundred bytes; nothing larger is buffered.
inline constexpr std::size_t kMaxUpgradeRequestBytes = 8 * 1024;

// What a keyed receiver answers a sender that does not ask for the
// authenticated link; the sender prints it.
inline constexpr char kKeyRequiredText[] = "receiver requires a link key";

using UpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// An HTTP answer instead of the upgrade, and the setup error it stands for.
struct UpgradeRefusal {
  boost::beast::http::status status;
  std::string body;
  std::string error;
};

// True when the request's Sec-WebSocket-Protocol list names the keyed link.
bool asks_for_link(const UpgradeRequest& request);

// The refusal a request earns before any session question is asked: an
// Origin header (a web browser), or a keyed receiver's request without the
// link subprotocol. Nothing when the upgrade may go on.
std::optional<UpgradeRefusal> refusal_for(const UpgradeRequest& request, bool keyed);

// The refusal of a sender that finds the slot taken: 503 with Retry-After.
UpgradeRefusal busy_refusal();

class ReceiverUpgrade {
 public:
  using ReadDone = std::function<void(const boost::system::error_code&)>;
  using WriteDone = std::function<void()>;

  // Reads the request; the deadline `bound` is set on `stream` and stays
  // set (the caller clears it once the whole setup is done).
  void read(boost::beast::tcp_stream& stream, std::chrono::milliseconds bound, ReadDone done);
  // The request read; valid after a successful read, until release().
  const UpgradeRequest& request() const { return parser_->get(); }
  // Writes the refusal with Connection: close; `done` runs whatever the
  // write's outcome.
  void refuse(boost::beast::tcp_stream& stream, const UpgradeRefusal& refusal, WriteDone done);
  // Frees the request and its buffer.
  void release();
  // How far the request has come: bytes received and not yet parsed.
  std::size_t bytes_buffered() const { return buffer_.size(); }

 private:
  boost::beast::flat_buffer buffer_{kMaxUpgradeRequestBytes};
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser_;
  boost::beast::http::response<boost::beast::http::string_body> refusal_;
};

}  // namespace vq
