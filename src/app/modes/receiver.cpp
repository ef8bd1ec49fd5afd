// The WAN receive mode: the serial output first, then one WebSocket session
// at a time (transport/wan_receiver.h), for ever.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/modes/modes.h"
#include "app/settings.h"
#include "base/console.h"
#include "transport/beast_headers.h"
#include "transport/descriptor_limit.h"
#include "transport/receiver_telemetry.h"
#include "transport/serial.h"
#include "transport/serial_reopen.h"
#include "transport/socket_options.h"
#include "transport/wan_receiver.h"

namespace vq {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

Status run_wan_receiver(const ReceiverSettings& settings) {
  Result<std::unique_ptr<SerialLink>> opened = open_serial_output(settings.serial);
  if (!opened) return fail(opened.error());
  std::unique_ptr<SerialLink> link = std::move(*opened);

  // Every waiting handshake holds a descriptor: the receiver takes all the
  // system allows it (the waiting room stays well below that).
  raise_descriptor_limit();

  const std::string& bind_text = settings.bind;
  net::io_context io;
  Result<tcp::acceptor> listener = bind_wan_listener(io, bind_text);
  if (!listener) return fail(listener.error());
  out_line("== WAN receiver ==");
  out_line("Listening on {}", bind_text);
  error_code ec;
  const tcp::endpoint bound = listener->local_endpoint(ec);
  if (ec) return fail(ec.message());
  out_line("Listener bound on {}", format_endpoint(bound));
  if (const std::optional<std::string> warning =
          open_link_warning_for(bound, settings.options.link_key.has_value())) {
    out_line("{}", *warning);
  }

  // A reopen after the port was lost must find the same board again, not
  // another one that took its name meanwhile.
  WanReceiverOptions options = settings.options;
  options.reopen = same_device_opener(std::move(options.reopen), *link);
  std::optional<ReceiverTelemetry> telemetry;
  if (settings.telemetry) {
    out_line("Reading the machine's telemetry on {}", link->name());
    telemetry.emplace(io, link);
    telemetry->start();
    options.machine_summary = [&telemetry] { return telemetry->summary_line(); };
    options.telemetry = &*telemetry;
  }
  return serve_wan_receiver(io, *listener, link, options);
}

}  // namespace vq
