// The basic URL parser as a state machine over the input's bytes (UTF-8).
// There is never a base URL, so the relative states are unreachable and the
// no-scheme state fails at once.
#include "url/url.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "url/url_internal.h"

namespace vq::url {

using detail::EncodeSet;

namespace {

struct SpecialScheme {
  std::string_view name;
  std::optional<uint16_t> port;
};

// One table answers both questions: default_port needs the port, is_special_scheme only the name.
// The file scheme is special but has no port, so a nullopt port does not mean an unknown scheme.
constexpr std::array<SpecialScheme, 6> kSpecialSchemes{{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

bool is_ascii_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(int c) {
  return c >= '0' && c <= '9';
}
char ascii_lower(int c) {
  return static_cast<char>((c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c);
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(static_cast<unsigned char>(x)) ==
                  ascii_lower(static_cast<unsigned char>(y));
         });
}

bool is_single_dot(std::string_view s) {
  return s == "." || equals_ignore_case(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
         equals_ignore_case(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}
// Stored segments are compared with this form, since path() rewrites "C|" to "C:" before storing
// the first segment of a file URL.
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

}  // namespace

std::optional<uint16_t> default_port(std::string_view scheme) {
  for (const SpecialScheme& s : kSpecialSchemes) {
    if (s.name == scheme) return s.port;
  }
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return std::any_of(kSpecialSchemes.begin(), kSpecialSchemes.end(),
                     [&](const SpecialScheme& s) { return s.name == scheme; });
}

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kPathOrAuthority,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Fills url_ directly while it reads, so after a failure the Url holds a partial result. An
// instance serves one run: run() resets state_ and pointer_ but not buffer_ or the flags. input_
// is only a view, so its string must outlive the parser.
class Parser {
 public:
  Parser(std::string_view input, Url& url, std::optional<State> state_override)
      : input_(input), url_(url), override_(state_override) {}

  vq::Status run() {
    state_ = override_.value_or(State::kSchemeStart);
    for (pointer_ = 0;; ++pointer_) {
      auto step = dispatch(at(pointer_));
      if (!step) return vq::fail(step.error());
      if (*step == Flow::kReturn) return {};
      if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) return {};
    }
  }

 private:
  static constexpr int kEof = -1;
  enum class Flow { kContinue, kReturn };

  int at(std::ptrdiff_t i) const {
    if (i < 0 || static_cast<size_t>(i) >= input_.size()) return kEof;
    // The cast to unsigned char keeps byte 0xFF from turning into -1, which is kEof.
    return static_cast<unsigned char>(input_[static_cast<size_t>(i)]);
  }
  std::string_view remaining() const {
    // At kEof next is size() + 1, where substr would throw, so the position is checked first.
    const auto next = static_cast<size_t>(pointer_ + 1);
    return next <= input_.size() ? input_.substr(next) : std::string_view();
  }
  bool special() const { return is_special_scheme(url_.scheme_); }
  bool special_backslash(int c) const { return c == '\\' && special(); }
  bool ends_authority(int c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || special_backslash(c);
  }

  void shorten_path() {
    if (url_.scheme_ == "file" && url_.segments_.size() == 1 &&
        is_normalized_windows_drive_letter(url_.segments_[0])) {
      return;
    }
    if (!url_.segments_.empty()) url_.segments_.pop_back();
  }

  vq::Result<Flow> dispatch(int c) {
    switch (state_) {
      case State::kSchemeStart:
        return scheme_start(c);
      case State::kScheme:
        return scheme(c);
      case State::kNoScheme:
        return vq::fail("relative URL without a base");
      case State::kSpecialAuthoritySlashes:
        // Both slashes are consumed if present. Otherwise the byte is handed on, and since the
        // next state skips any number of slashes, "http:/h" and "http:h" get the host "h" as well.
        if (c == '/' && !remaining().empty() && remaining().front() == '/') {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
          --pointer_;
        }
        return Flow::kContinue;
      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::kAuthority;
          --pointer_;
        }
        return Flow::kContinue;
      case State::kPathOrAuthority:
        if (c == '/') {
          state_ = State::kAuthority;
        } else {
          state_ = State::kPath;
          --pointer_;
        }
        return Flow::kContinue;
      case State::kAuthority:
        return authority(c);
      case State::kHost:
        return host(c);
      case State::kPort:
        return port(c);
      case State::kFile:
        url_.scheme_ = "file";
        url_.host_ = "";
        if (c == '/' || c == '\\') {
          state_ = State::kFileSlash;
        } else {
          state_ = State::kPath;
          --pointer_;
        }
        return Flow::kContinue;
      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::kFileHost;
        } else {
          state_ = State::kPath;
          --pointer_;
        }
        return Flow::kContinue;
      case State::kFileHost:
        return file_host(c);
      case State::kPathStart:
        return path_start(c);
      case State::kPath:
        return path(c);
      case State::kOpaquePath:
        return opaque_path(c);
      case State::kQuery:
        return query(c);
      case State::kFragment:
        if (c != kEof) {
          if (!url_.fragment_) url_.fragment_.emplace();
          detail::percent_encode_byte(static_cast<unsigned char>(c), EncodeSet::kFragment,
                                      *url_.fragment_);
        }
        return Flow::kContinue;
    }
    return vq::fail("invalid URL");
  }

  vq::Result<Flow> scheme_start(int c) {
    if (is_ascii_alpha(c)) {
      buffer_.push_back(ascii_lower(c));
      state_ = State::kScheme;
    } else if (!override_) {
      state_ = State::kNoScheme;
      --pointer_;
    } else {
      return vq::fail("invalid URL");
    }
    return Flow::kContinue;
  }

  vq::Result<Flow> scheme(int c) {
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
      buffer_.push_back(ascii_lower(c));
      return Flow::kContinue;
    }
    if (c == ':') {
      url_.scheme_ = std::move(buffer_);
      buffer_.clear();
      if (url_.scheme_ == "file") {
        state_ = State::kFile;
      } else if (special()) {
        state_ = State::kSpecialAuthoritySlashes;
      } else if (!remaining().empty() && remaining().front() == '/') {
        state_ = State::kPathOrAuthority;
        ++pointer_;
      } else {
        // No slash follows, as in "mailto:x": the rest is kept as one text and not split into
        // segments.
        url_.opaque_path_ = true;
        url_.opaque_path_text_.clear();
        state_ = State::kOpaquePath;
      }
      return Flow::kContinue;
    }
    if (!override_) {
      buffer_.clear();
      state_ = State::kNoScheme;
      // The loop's increment brings this back to 0, so kNoScheme runs on the first byte and
      // reports the missing base.
      pointer_ = -1;
      return Flow::kContinue;
    }
    return vq::fail("invalid URL");
  }

  // Collects text until it is clear whether it is credentials or host. An '@' turns the buffer
  // into credentials; the end of the authority rewinds so that host() reads the text after the
  // last '@' again.
  vq::Result<Flow> authority(int c) {
    if (c == '@') {
      // A further '@' shows that the previous one belonged to the credentials, so it is put back
      // encoded: in "a@b@h" the second '@' makes the loop handle "%40b".
      if (at_sign_seen_) buffer_ = "%40" + buffer_;
      at_sign_seen_ = true;
      for (const char ch : buffer_) {
        // Only the first ':' separates user name and password; the flag lasts across several '@',
        // so later colons go into the password.
        if (ch == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        detail::percent_encode_byte(static_cast<unsigned char>(ch), EncodeSet::kUserinfo,
                                    password_token_seen_ ? url_.password_ : url_.username_);
      }
      buffer_.clear();
    } else if (ends_authority(c)) {
      if (at_sign_seen_ && buffer_.empty()) return vq::fail("empty host");
      pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::kHost;
    } else {
      buffer_.push_back(static_cast<char>(c));
    }
    return Flow::kContinue;
  }

  vq::Result<Flow> host(int c) {
    // A colon inside brackets is part of an IPv6 address, as in "[::1]:80", and does not start the
    // port.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return vq::fail("empty host");
      auto parsed = detail::parse_host(buffer_, !special());
      if (!parsed) return vq::fail(parsed.error());
      url_.host_ = std::move(*parsed);
      buffer_.clear();
      state_ = State::kPort;
    } else if (ends_authority(c)) {
      --pointer_;
      if (special() && buffer_.empty()) return vq::fail("empty host");
      auto parsed = detail::parse_host(buffer_, !special());
      if (!parsed) return vq::fail(parsed.error());
      url_.host_ = std::move(*parsed);
      buffer_.clear();
      state_ = State::kPathStart;
    } else {
      if (c == '[') inside_brackets_ = true;
      if (c == ']') inside_brackets_ = false;
      buffer_.push_back(static_cast<char>(c));
    }
    return Flow::kContinue;
  }

  vq::Result<Flow> port(int c) {
    if (is_ascii_digit(c)) {
      buffer_.push_back(static_cast<char>(c));
      return Flow::kContinue;
    }
    if (ends_authority(c) || override_) {
      if (!buffer_.empty()) {
        uint32_t value = 0;
        for (const char d : buffer_) {
          value = value * 10 + static_cast<uint32_t>(d - '0');
          // Checking after each digit keeps value too small to overflow, however many digits there
          // are; leading zeros do not count against the limit.
          if (value > 65535) return vq::fail("invalid port number");
        }
        const auto port_number = static_cast<uint16_t>(value);
        if (default_port(url_.scheme_) == port_number) {
          url_.port_.reset();
        } else {
          url_.port_ = port_number;
        }
        buffer_.clear();
      }
      if (override_) return Flow::kReturn;
      state_ = State::kPathStart;
      --pointer_;
      return Flow::kContinue;
    }
    return vq::fail("invalid port number");
  }

  // Unlike in host(), a ':' is not split off here, so it reaches the drive letter check or
  // parse_host as part of the buffer.
  vq::Result<Flow> file_host(int c) {
    if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
      --pointer_;
      if (!override_ && is_windows_drive_letter(buffer_)) {
        // The drive letter stays in the buffer and becomes the first path
        // segment: "file://C:/x" has no host.
        state_ = State::kPath;
      } else if (buffer_.empty()) {
        url_.host_ = "";
        if (override_) return Flow::kReturn;
        state_ = State::kPathStart;
      } else {
        auto parsed = detail::parse_host(buffer_, false);
        if (!parsed) return vq::fail(parsed.error());
        if (*parsed == "localhost") parsed->clear();
        url_.host_ = std::move(*parsed);
        if (override_) return Flow::kReturn;
        buffer_.clear();
        state_ = State::kPathStart;
      }
    } else {
      buffer_.push_back(static_cast<char>(c));
    }
    return Flow::kContinue;
  }

  vq::Result<Flow> path_start(int c) {
    if (special()) {
      state_ = State::kPath;
      if (c != '/' && c != '\\') --pointer_;
    } else if (!override_ && c == '?') {
      url_.query_ = "";
      state_ = State::kQuery;
    } else if (!override_ && c == '#') {
      url_.fragment_ = "";
      state_ = State::kFragment;
    } else if (c != kEof) {
      state_ = State::kPath;
      if (c != '/') --pointer_;
    } else if (override_ && !url_.host_) {
      // Setting an empty path on a URL without a host leaves one empty segment, so href() gives
      // "a:/".
      url_.segments_.emplace_back();
    }
    return Flow::kContinue;
  }

  // buffer_ holds the current segment, already encoded, until a separator or the end decides
  // whether it is stored, dropped as "." or removes its parent as "..".
  vq::Result<Flow> path(int c) {
    const bool slash = c == '/' || special_backslash(c);
    if (c == kEof || slash || (!override_ && (c == '?' || c == '#'))) {
      if (is_double_dot(buffer_)) {
        shorten_path();
        // A trailing ".." or "." leaves an empty segment that stands for the final slash:
        // "/a/b/.." ends as {"a", ""}, that is "/a/". After a slash the next segment follows
        // anyway.
        if (!slash) url_.segments_.emplace_back();
      } else if (is_single_dot(buffer_)) {
        if (!slash) url_.segments_.emplace_back();
      } else {
        if (url_.scheme_ == "file" && url_.segments_.empty() && is_windows_drive_letter(buffer_)) {
          buffer_[1] = ':';
        }
        url_.segments_.push_back(buffer_);
      }
      buffer_.clear();
      if (c == '?') {
        url_.query_ = "";
        state_ = State::kQuery;
      } else if (c == '#') {
        url_.fragment_ = "";
        state_ = State::kFragment;
      }
    } else {
      detail::percent_encode_byte(static_cast<unsigned char>(c), EncodeSet::kPath, buffer_);
    }
    return Flow::kContinue;
  }

  vq::Result<Flow> opaque_path(int c) {
    if (c == '?') {
      url_.query_ = "";
      state_ = State::kQuery;
    } else if (c == '#') {
      url_.fragment_ = "";
      state_ = State::kFragment;
    } else if (c == ' ') {
      // A space right before the query or fragment is encoded so that the
      // serialisation, once trimmed by a reparse, keeps it.
      const std::string_view rest = remaining();
      if (!rest.empty() && (rest.front() == '?' || rest.front() == '#')) {
        url_.opaque_path_text_ += "%20";
      } else {
        url_.opaque_path_text_ += ' ';
      }
    } else if (c != kEof) {
      detail::percent_encode_byte(static_cast<unsigned char>(c), EncodeSet::kC0Control,
                                  url_.opaque_path_text_);
    }
    return Flow::kContinue;
  }

  // Gathers the raw query and encodes it in one go at the end, with a set that depends on the
  // scheme. With an override, '#' is query data.
  vq::Result<Flow> query(int c) {
    if ((!override_ && c == '#') || c == kEof) {
      const EncodeSet set = special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery;
      if (!url_.query_) url_.query_.emplace();
      *url_.query_ += detail::percent_encode(buffer_, set);
      buffer_.clear();
      if (c == '#') {
        url_.fragment_ = "";
        state_ = State::kFragment;
      }
    } else {
      buffer_.push_back(static_cast<char>(c));
    }
    return Flow::kContinue;
  }

  std::string_view input_;
  Url& url_;
  std::optional<State> override_;
  State state_ = State::kSchemeStart;
  // Signed, because stepping back at the first byte gives -1 before the loop's increment.
  std::ptrdiff_t pointer_ = 0;
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

namespace {

bool is_c0_or_space(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

std::string preprocess(std::string_view input) {
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

}  // namespace

vq::Result<Url> Url::parse(std::string_view input) {
  const std::string cleaned = preprocess(input);
  Url url;
  Parser parser(cleaned, url, std::nullopt);
  if (auto status = parser.run(); !status) return vq::fail(status.error());
  return url;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  // An empty but present host still writes "//". Without a host, the segments {"", "x"} of
  // "a:/..//x" give "a:/.//x", which parses back to the same segments.
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    // Keeps "//" at the start of a host-less path from reading as an
    // authority when the serialisation is parsed again.
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::host_and_port() const {
  if (!host_) return "";
  if (!port_) return *host_;
  return *host_ + ":" + std::to_string(*port_);
}

std::optional<uint16_t> Url::port_or_known_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

// Each segment brings its own leading slash, so {"a", ""} gives "/a/" and an empty list gives "".
std::string Url::pathname() const {
  if (opaque_path_) return opaque_path_text_;
  std::string out;
  for (const std::string& segment : segments_) {
    out += "/";
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  if (!query_ || query_->empty()) return "";
  return "?" + *query_;
}

std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) return "";
  return "#" + *fragment_;
}

bool Url::is_special() const {
  return is_special_scheme(scheme_);
}

vq::Status Url::set_port(std::optional<uint16_t> port) {
  if (!host_ || host_->empty() || scheme_ == "file") return vq::fail("URL cannot have a port");
  // A nullopt from default_port differs from every number, so a scheme without a default stores
  // any port, while 443 on https clears port_.
  if (port && default_port(scheme_) != *port) {
    port_ = port;
  } else {
    port_.reset();
  }
  return {};
}

void Url::set_pathname(std::string_view path) {
  if (opaque_path_) return;
  // The path states append to segments_, so the old path must go first.
  segments_.clear();
  const std::string cleaned = [&] {
    std::string out;
    for (const char c : path) {
      if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    }
    return out;
  }();
  // Starting at kPathStart with an override leaves scheme, host, query and fragment untouched. The
  // parser views cleaned, which must live until run() returns.
  Parser parser(cleaned, *this, State::kPathStart);
  // The path states cannot fail, so the status carries nothing here.
  (void)parser.run();
}

}  // namespace vq::url
