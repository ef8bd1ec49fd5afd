// The WAN receive mode: the serial output first, then one WebSocket session
// at a time (transport/wan_receiver.h), for ever.

#include <memory>
#include <string>

#include "app/modes/modes.h"
#include "app/settings.h"
#include "base/console.h"
#include "transport/beast_headers.h"
#include "transport/serial.h"
#include "transport/socket_options.h"
#include "transport/wan_receiver.h"

namespace vq {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

Status run_wan_receiver(const BridgeConfig& config) {
  Result<std::optional<LinkKey>> key = configured_link_key(config);
  if (!key) return fail(key.error());
  const SerialSettings serial = serial_settings(config);
  Result<std::unique_ptr<SerialLink>> opened = open_serial_output(serial);
  if (!opened) return fail(opened.error());
  std::unique_ptr<SerialLink> link = std::move(*opened);

  const std::string bind_text = config.wan_recv_bind.value_or(kDefaultWanRecvBind);
  net::io_context io;
  Result<tcp::acceptor> listener = bind_wan_listener(io, bind_text);
  if (!listener) return fail(listener.error());
  out_line("== WAN receiver ==");
  out_line("Listening on {}", bind_text);
  error_code ec;
  const tcp::endpoint bound = listener->local_endpoint(ec);
  if (ec) return fail(ec.message());
  out_line("Listener bound on {}", format_endpoint(bound));

  return serve_wan_receiver(io, *listener, link, receiver_options(config, *key));
}

}  // namespace vq
