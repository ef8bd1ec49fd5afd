// WHATWG URL parsing and serialisation for absolute URLs.
//
// Url::parse runs the URL Standard's basic URL parser with no base URL, so a
// relative reference fails with "relative URL without a base". The accessors
// mirror the JavaScript URL object (href, protocol, host, hostname, port,
// pathname, search, hash). Every failure is a one-line lower-case message.
//
// A Url is a plain value: copy it freely; no shared state, no locking.
// Domain names go through libidn2 (UTS #46, non-transitional), which is
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vq::url {

class Url {
 public:
  // Parses an absolute URL (leading/trailing C0 controls and spaces are
  // trimmed, tabs and newlines removed, as browsers do).
  static vq::Result<Url> parse(std::string_view input);

  const std::string& scheme() const { return scheme_; }  // lower case, no colon
  std::string protocol() const { return scheme_ + ":"; }
  std::string href() const;

  // Serialised host: "[::1]", "example.com", "10.0.0.1"; "" for an empty
  // host; nullopt when the URL has no host at all (e.g. "mailto:x").
  std::optional<std::string> host() const { return host_; }
  std::string hostname() const { return host_.value_or(std::string()); }
  std::string host_and_port() const;  // JS URL.host: hostname plus ":port" when a port is set

  // Explicit port; a scheme's default port is never stored.
  std::optional<uint16_t> port() const { return port_; }
  std::optional<uint16_t> port_or_known_default() const;

  std::string pathname() const;
  std::string search() const;  // "?query", or "" when the query is absent or empty
  std::string hash() const;    // "#fragment", or "" when absent or empty
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

  bool is_special() const;
  bool has_opaque_path() const { return opaque_path_; }

  // The standard's port setter for a numeric value: nullopt removes the port,
  // the scheme's default port is stored as no port. Fails with "URL cannot
  // have a port" when the URL has no host, an empty host, or scheme file.
  vq::Status set_port(std::optional<uint16_t> port);

  // The standard's pathname setter: ignored for URLs with an opaque path;
  // otherwise the text is parsed as a path and replaces the current one.
  void set_pathname(std::string_view path);

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class Parser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_path_text_;       // used when opaque_path_
  std::vector<std::string> segments_;  // used otherwise
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The default port of a special scheme (http 80, https 443, ws 80, wss 443,
// ftp 21); nullopt for file and for every other scheme.
std::optional<uint16_t> default_port(std::string_view scheme);

// True for the special schemes: ftp, file, http, https, ws, wss.
bool is_special_scheme(std::string_view scheme);

}  // namespace vq::url
