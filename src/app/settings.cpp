/*
 * Turns the parsed command line into the settings structs of the mapping, loop, serial and WAN
 * layers. Small builders feed larger ones: the invert flags go into the mapping, the mapping into
 * the loop settings, and those with the serial and link settings into the sender's. The link key
 * is loaded first, by the one step here that can fail, and is then passed in, so the sender's and
 * receiver's builders never touch the key file.
 */
#include "app/settings.h"

namespace vq {

InvertFlags invert_flags_from_config(const BridgeConfig& config) {
  InvertFlags flags;
  flags.servo = config.invert_servo;
  flags.motor = config.invert_motor;
  flags.actuator = config.invert_actuator;
  flags.arm = config.invert_arm;
  flags.bucket_power = config.invert_bucket_power;
  return flags;
}

MappingSettings mapping_settings(const BridgeConfig& config) {
  MappingSettings settings;
  settings.servo_source = config.servo_source;
  settings.motor_source = config.motor_source;
  settings.actuator_position_mask = config.actuator_position_mask;
  settings.bucket_power_off_mask = config.bucket_power_off_mask;
  settings.arm_mask = config.arm_mask;
  settings.force_armed = config.force_armed;
  settings.inverts = invert_flags_from_config(config);
  return settings;
}

LoopSettings loop_settings(const BridgeConfig& config) {
  LoopSettings settings;
  settings.mapping = mapping_settings(config);
  settings.max_reports = config.max_reports;
  settings.timeout_ms = config.timeout_ms;
  settings.changed_only = config.changed_only;
  return settings;
}

// The same timeout_ms also goes into loop_settings(), so changing the option moves both.
SerialSettings serial_settings(const BridgeConfig& config) {
  SerialSettings settings;
  settings.port = config.serial_port;
  settings.baud_rate = config.baud_rate;
  settings.timeout_ms = config.timeout_ms;
  return settings;
}

// Callers must tell two outcomes apart: success holding an empty optional means no key file was
// named, while an error means one was named but could not be loaded.
Result<std::optional<LinkKey>> configured_link_key(const BridgeConfig& config) {
  if (!config.link_key_file) return std::optional<LinkKey>();
  Result<LinkKey> key = load_link_key(*config.link_key_file);
  if (!key) return fail(key.error());
  return std::optional<LinkKey>(*key);
}

// The values go in by position, so their order must match the struct's fields. The last is
// inverted: no_datagram true gives false.
WanClientSettings wan_client_settings(const BridgeConfig& config,
                                      const std::optional<LinkKey>& key) {
  return WanClientSettings{config.wan_send_url, key, !config.no_datagram};
}

namespace {

WanReceiverOptions receiver_options_over(const BridgeConfig& config, const SerialSettings& serial,
                                         const std::optional<LinkKey>& key) {
  WanReceiverOptions options;
  options.link_key = key;
  // A limit that was not given keeps the default in WanReceiverOptions. The test is for presence,
  // not value, so a given 0 is still set.
  if (config.max_frame_age_ms)
    options.max_frame_age = std::chrono::milliseconds(*config.max_frame_age_ms);
  if (config.max_round_trip_ms)
    options.max_round_trip = std::chrono::milliseconds(*config.max_round_trip_ms);
  // Captures a copy, because the callback outlives this call: receiver_options() passes a
  // temporary, and a reference to it would dangle by the time of a reopen.
  options.reopen = [serial] { return open_serial_output(serial); };
  options.quiet = config.quiet;
  options.datagrams = !config.no_datagram;
  return options;
}

}  // namespace

WanReceiverOptions receiver_options(const BridgeConfig& config, const std::optional<LinkKey>& key) {
  return receiver_options_over(config, serial_settings(config), key);
}

SenderSettings sender_settings(const BridgeConfig& config, const std::optional<LinkKey>& key) {
  SenderSettings settings;
  settings.loop = loop_settings(config);
  settings.serial = serial_settings(config);
  // Filled in for the serial bridge too, where the URL may be empty; run_wan_sender() checks it
  // before use.
  settings.link = wan_client_settings(config, key);
  settings.dashboard = config.tui;
  settings.wait_for_controller = config.wait_for_controller;
  settings.telemetry = config.telemetry;
  return settings;
}

ReceiverSettings receiver_settings(const BridgeConfig& config, const std::optional<LinkKey>& key) {
  ReceiverSettings settings;
  settings.bind = config.wan_recv_bind.value_or(kDefaultWanRecvBind);
  // Set before the options, whose reopen callback copies it, so the first open and later ones use
  // the same port settings.
  settings.serial = serial_settings(config);
  settings.options = receiver_options_over(config, settings.serial, key);
  settings.telemetry = config.telemetry;
  return settings;
}

}  // namespace vq
