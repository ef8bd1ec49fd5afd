// Conformance of the URL parser against the web-platform-tests URL data
// (tests/data/wpt-url/urltestdata.json). Only the cases without a
// base URL apply: the parser takes absolute URLs only.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "url/url.h"
#include "url/url_internal.h"

namespace {

// Just enough JSON for the test data file: objects, arrays, strings (with
// \u escapes and surrogate pairs), null, booleans and numbers.
struct Json {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  // Null is the default kind, so parse_value can return an untouched Json once it has read the
  // word null.
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // string value, or the number's literal text
  std::vector<Json> items;
  // Members keep the order of the text and duplicates are stored too; find then returns the first
  // one with the key.
  std::vector<std::pair<std::string, Json>> members;

  // Returns a pointer into members, valid only while this Json lives unchanged. A missing key
  // gives nullptr, which callers can tell apart from a member that is present with the value null.
  // On any kind but kObject the list is empty, so the result is nullptr as well.
  const Json* find(const std::string& key) const {
    for (const auto& [k, v] : members) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

// Recursive-descent reader over one string it owns. The parse functions share the cursor pos_ and
// leave it just past what they accepted. After a failure the cursor may stand anywhere, which does
// no harm because an empty optional travels up through each caller and read() gives up as a whole.
class JsonReader {
 public:
  explicit JsonReader(std::string text) : text_(std::move(text)) {}

  std::optional<Json> read() {
    std::optional<Json> value = parse_value();
    skip_ws();
    // The value must be the whole text: whitespace may follow it, but anything else left over is
    // an error.
    if (!value || pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\t')) {
      ++pos_;
    }
  }
  // Advances only on a match. std::string::compare cuts the range at the end of the text, so a
  // word longer than what is left simply differs; it would throw only if pos_ were past the size.
  bool consume(std::string_view word) {
    if (text_.compare(pos_, word.size(), word) != 0) return false;
    pos_ += word.size();
    return true;
  }

  std::optional<Json> parse_value() {
    skip_ws();
    if (pos_ >= text_.size()) return std::nullopt;
    Json value;
    const char c = text_[pos_];
    if (c == '{') {
      value.kind = Json::Kind::kObject;
      ++pos_;
      skip_ws();
      // The empty object is dealt with before the loop, so the loop can demand a key each time
      // round. A comma before the closing brace therefore fails, because parse_string finds no
      // opening quote.
      if (consume("}")) return value;
      while (true) {
        skip_ws();
        std::optional<std::string> key = parse_string();
        skip_ws();
        if (!key || !consume(":")) return std::nullopt;
        std::optional<Json> member = parse_value();
        if (!member) return std::nullopt;
        value.members.emplace_back(std::move(*key), std::move(*member));
        skip_ws();
        if (consume("}")) return value;
        if (!consume(",")) return std::nullopt;
      }
    }
    if (c == '[') {
      value.kind = Json::Kind::kArray;
      ++pos_;
      skip_ws();
      if (consume("]")) return value;
      while (true) {
        // After a comma another value is required: in "[1,]" the bracket reaches the number branch
        // of parse_value, which collects nothing and fails.
        std::optional<Json> item = parse_value();
        if (!item) return std::nullopt;
        value.items.push_back(std::move(*item));
        skip_ws();
        if (consume("]")) return value;
        if (!consume(",")) return std::nullopt;
      }
    }
    if (c == '"') {
      std::optional<std::string> s = parse_string();
      if (!s) return std::nullopt;
      value.kind = Json::Kind::kString;
      value.text = std::move(*s);
      return value;
    }
    if (consume("null")) return value;
    if (consume("true")) {
      value.kind = Json::Kind::kBool;
      value.boolean = true;
      return value;
    }
    if (consume("false")) {
      value.kind = Json::Kind::kBool;
      return value;
    }
    // What is left can only be a number. Its characters are gathered as text and not converted; an
    // empty run means that the character starts no JSON value.
    value.kind = Json::Kind::kNumber;
    while (pos_ < text_.size() &&
           std::string_view("+-.eE0123456789").find(text_[pos_]) != std::string_view::npos) {
      value.text.push_back(text_[pos_++]);
    }
    if (value.text.empty()) return std::nullopt;
    return value;
  }

  // Reads exactly four hex digits, most significant first: "00DF" gives 0, 0, 0xD and then 0xDF. A
  // bad digit leaves the cursor part of the way in, so a caller that wants to go on must restore
  // it.
  std::optional<unsigned> parse_hex4() {
    if (pos_ + 4 > text_.size()) return std::nullopt;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_++];
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= static_cast<unsigned>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= static_cast<unsigned>(h - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  }

  // Encodes one code point in one to four bytes. U+00DF takes the second branch: 0xDF >> 6 is 3,
  // giving 0xC3, and the low six bits are 0x1F, giving 0x9F. The function does not check for
  // surrogates; parse_string combines or replaces them first.
  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // A lone surrogate becomes U+FFFD, as when a browser turns the JavaScript
  // string into the scalar values the URL parser sees.
  std::optional<std::string> parse_string() {
    if (!consume("\"")) return std::nullopt;
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      // Bytes outside an escape are copied as they are, so UTF-8 written directly in the file
      // passes through unchanged.
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) return std::nullopt;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::optional<unsigned> cp = parse_hex4();
          if (!cp) return std::nullopt;
          if (*cp >= 0xD800 && *cp <= 0xDBFF && text_.compare(pos_, 2, "\\u") == 0) {
            const size_t save = pos_;
            pos_ += 2;
            std::optional<unsigned> low = parse_hex4();
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
              // Each half carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
              // 0x1F600. The break after it leaves the switch, so the lone-surrogate line below is
              // skipped.
              append_utf8(out, 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00));
              break;
            }
            pos_ = save;
          }
          append_utf8(out, (*cp >= 0xD800 && *cp <= 0xDFFF) ? 0xFFFD : *cp);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    // The text ended before the closing quote.
    return std::nullopt;
  }

  std::string text_;
  size_t pos_ = 0;
};

std::string printable(const std::string& s) {
  std::string out;
  for (const char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters;
    // the cast keeps UTF-8 text readable in the messages.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Gives the empty string for a missing member and also for one that is null, so callers that care
// about the difference must use find.
std::string string_field(const Json& c, const char* name) {
  const Json* field = c.find(name);
  return field != nullptr ? field->text : std::string();
}

// Compares one case; returns "" when it passes, else what differs.
std::string check_case(const Json& c) {
  const std::string input = string_field(c, "input");
  const Json* failure = c.find("failure");
  const bool expect_failure = failure != nullptr && failure->boolean;
  vq::Result<vq::url::Url> parsed = vq::url::Url::parse(input);
  if (expect_failure) {
    return parsed ? "parsed to " + parsed->href() + " but must fail" : "";
  }
  if (!parsed) return "failed with \"" + parsed.error().text() + "\"";
  const vq::url::Url& url = *parsed;
  // An absent port is compared as the empty string.
  const std::string port = url.port() ? std::to_string(*url.port()) : "";
  const std::pair<const char*, std::string> actual[] = {
      {"href", url.href()},
      {"protocol", url.protocol()},
      {"username", url.username()},
      {"password", url.password()},
      {"host", url.host_and_port()},
      {"hostname", url.hostname()},
      {"port", port},
      {"pathname", url.pathname()},
      {"search", url.search()},
      {"hash", url.hash()},
  };
  std::string diff;
  for (const auto& [name, value] : actual) {
    // A component the case does not list is not compared; otherwise string_field would turn its
    // absence into an expected empty string.
    if (c.find(name) == nullptr) continue;
    const std::string expected = string_field(c, name);
    if (value != expected) {
      // Differences are collected over all components, so one failure message shows everything
      // that is off in the case.
      diff +=
          std::string(name) + " \"" + printable(value) + "\" != \"" + printable(expected) + "\"; ";
    }
  }
  return diff;
}

// Cases where the result differs from the data for a reason understood and
// accepted, for each IDNA library the parser is built with. Keyed by input.
const std::map<std::string, std::string>& known_differences() {
  static const std::map<std::string_view, std::map<std::string, std::string>> tables = {
      {"libidn2", {}},
      {"IdnToAscii",
       {{"https://fa\xC3\x9F.ExAmPlE/",
         "wine's IdnToAscii follows IDNA2003 and maps U+00DF to \"ss\", as transitional "
         "processing does; the URL Standard's non-transitional processing keeps it"}}},
  };
  // The function returns a reference, so the empty table needs static storage too. A backend
  // without an entry gets no exceptions.
  static const std::map<std::string, std::string> none;
  const auto table = tables.find(vq::url::detail::idna_backend());
  return table != tables.end() ? table->second : none;
}

TEST(UrlWpt, AbsoluteCasesMatchTheTestData) {
  std::ifstream file(VQ_SOURCE_DIR "/tests/data/wpt-url/urltestdata.json", std::ios::binary);
  ASSERT_TRUE(file) << "cannot open the URL test data";
  std::stringstream content;
  content << file.rdbuf();
  std::optional<Json> root = JsonReader(content.str()).read();
  ASSERT_TRUE(root.has_value()) << "the URL test data is not valid JSON";
  ASSERT_EQ(root->kind, Json::Kind::kArray);

  int total = 0;
  int passed = 0;
  for (const Json& c : root->items) {
    if (c.kind != Json::Kind::kObject) continue;  // comments
    const Json* base = c.find("base");
    // The case must state a null base explicitly; one with no base member is skipped just like one
    // with a base URL.
    if (base == nullptr || base->kind != Json::Kind::kNull) continue;
    ++total;
    const std::string input = string_field(c, "input");
    const std::string diff = check_case(c);
    const auto known = known_differences().find(input);
    if (diff.empty()) {
      ++passed;
      // An outdated entry is only reported, since the case itself now agrees with the data.
      if (known != known_differences().end()) {
        std::printf("note: known difference now passes: %s\n", printable(input).c_str());
      }
    } else if (known == known_differences().end()) {
      ADD_FAILURE() << "input \"" << printable(input) << "\": " << diff;
    }
  }
  std::printf("%d of %d passed\n", passed, total);
  std::fflush(stdout);
  // Without this a file with no usable cases would pass, as the loop would have nothing to check.
  EXPECT_GT(total, 500) << "the test data lost most of its absolute cases";
}

}  // namespace
