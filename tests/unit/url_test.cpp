// Focused behaviour of the URL parser: the error texts callers show, the
// port and pathname setters, hosts of every kind and the percent-encode sets.
#include "url/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/param_names.h"
#include "url/url_internal.h"

namespace {

using vq::url::Url;

// Reports a failed parse without ending the test, since ASSERT macros cannot be used in a function
// that returns a value. The caller then goes on with a default Url, so further mismatches after
// such a report are only its consequence.
Url must_parse(const std::string& input) {
  vq::Result<Url> url = Url::parse(input);
  EXPECT_TRUE(url.has_value()) << input << ": " << (url ? "" : url.error().text());
  return url ? *url : Url();
}

// The input also serves as the source of the test's name.
struct FailureCase {
  const char* input;
  const char* error;
};

class UrlFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(UrlFailure, FailsWithItsMessage) {
  const vq::Result<Url> url = Url::parse(GetParam().input);
  // The message is built only when the assertion fails, which is when url holds a value, so href()
  // is not reached on an error. ASSERT rather than EXPECT, because the next line reads the error.
  ASSERT_FALSE(url.has_value()) << GetParam().input << " parsed to " << url->href();
  EXPECT_EQ(url.error().text(), GetParam().error) << GetParam().input;
}

const FailureCase kFailureCases[] = {
    FailureCase{"ws://", "empty host"},
    FailureCase{"ws://user@/", "empty host"},
    FailureCase{"ws://:8443/", "empty host"},
    FailureCase{"10.0.0.2:8443", "relative URL without a base"},
    FailureCase{"", "relative URL without a base"},
    FailureCase{"robot.local", "relative URL without a base"},
    FailureCase{"/just/a/path", "relative URL without a base"},
    FailureCase{"ws://host:65536/", "invalid port number"},
    FailureCase{"ws://host:99999999999999999999/", "invalid port number"},
    FailureCase{"ws://host:80a/", "invalid port number"},
    FailureCase{"ws://host:-1/", "invalid port number"},
    FailureCase{"ws://1.2.3.256/", "invalid IPv4 address"},
    FailureCase{"ws://1.2.3.4.5/", "invalid IPv4 address"},
    FailureCase{"ws://foo.09/", "invalid IPv4 address"},
    FailureCase{"ws://example.0x/", "invalid IPv4 address"},
    FailureCase{"ws://4294967296/", "invalid IPv4 address"},
    FailureCase{"ws://[::1/", "invalid IPv6 address"},
    FailureCase{"ws://[1:2:3]/", "invalid IPv6 address"},
    FailureCase{"ws://[1::2::3]/", "invalid IPv6 address"},
    FailureCase{"ws://[::1.2.3.04]/", "invalid IPv6 address"},
    FailureCase{"ws://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
    FailureCase{"ws://a b/", "forbidden host code point"},
    FailureCase{"ws://a%20b/", "forbidden host code point"},
    FailureCase{"ws://a<b/", "forbidden host code point"},
    FailureCase{"ws://a%b/", "forbidden host code point"},
    FailureCase{"foo://a b/", "forbidden host code point"},
    FailureCase{"foo://h\\x/", "forbidden host code point"},
    FailureCase{"ws://xn--a/", "invalid international domain name"},
    FailureCase{"ws://%C3%BC%FF/", "invalid international domain name"},
    FailureCase{"ws://\xE2\x80\x8B/", "invalid international domain name"}};

// GoogleTest wants test names that are unique, not empty and free of punctuation, which these
// inputs are not, so a helper derives them.
INSTANTIATE_TEST_SUITE_P(Messages, UrlFailure, testing::ValuesIn(kFailureCases),
                         vqtest::param_names(kFailureCases, &FailureCase::input));

struct PartsCase {
  const char* input;
  const char* href;
  const char* scheme;
  std::optional<std::string> host;
  std::optional<uint16_t> port;
  const char* pathname;
};

class UrlParts : public testing::TestWithParam<PartsCase> {};

// Wine's IdnToAscii follows IDNA2003, which maps the deviation character
// U+00DF to "ss" (as transitional processing does); the URL Standard keeps it.
bool idna_maps_sharp_s(std::string_view input) {
  // Looks for the two raw UTF-8 bytes of U+00DF. A percent-encoded sharp s would not be noticed,
  // so a new case written that way would run, and could fail, on this backend.
  return vq::url::detail::idna_backend() == "IdnToAscii" &&
         input.find("\xC3\x9F") != std::string_view::npos;
}

TEST_P(UrlParts, ParsesIntoItsParts) {
  const PartsCase& c = GetParam();
  // GTEST_SKIP returns from the test body, so it has to stand before the comparisons, whose
  // expected host holds for the other mapping only.
  if (idna_maps_sharp_s(c.input)) GTEST_SKIP() << "IdnToAscii maps U+00DF to ss";
  const Url url = must_parse(c.input);
  EXPECT_EQ(url.href(), c.href) << c.input;
  EXPECT_EQ(url.scheme(), c.scheme) << c.input;
  EXPECT_EQ(url.host(), c.host) << c.input;
  EXPECT_EQ(url.port(), c.port) << c.input;
  EXPECT_EQ(url.pathname(), c.pathname) << c.input;
}

const PartsCase kPartsCases[] = {
    // Schemes: lower-cased; a letter-first word before ':' is a scheme.
    PartsCase{"WS://Host/", "ws://host/", "ws", "host", std::nullopt, "/"},
    PartsCase{"myhost:8443", "myhost:8443", "myhost", std::nullopt, std::nullopt, "8443"},
    PartsCase{"ws://WS://host", "ws://ws//host", "ws", "ws", std::nullopt, "//host"},
    // Default ports are not kept; others are.
    PartsCase{"ws://host:80/", "ws://host/", "ws", "host", std::nullopt, "/"},
    PartsCase{"wss://host:443/", "wss://host/", "wss", "host", std::nullopt, "/"},
    PartsCase{"ws://host:0080", "ws://host/", "ws", "host", std::nullopt, "/"},
    PartsCase{"ws://host:443/", "ws://host:443/", "ws", "host", 443, "/"},
    PartsCase{"ws://host:/x", "ws://host/x", "ws", "host", std::nullopt, "/x"},
    PartsCase{"foo://host:80/", "foo://host:80/", "foo", "host", 80, "/"},
    // IPv4 in its legacy number forms.
    PartsCase{"ws://0x7f.1/", "ws://127.0.0.1/", "ws", "127.0.0.1", std::nullopt, "/"},
    PartsCase{"ws://2130706433/", "ws://127.0.0.1/", "ws", "127.0.0.1", std::nullopt, "/"},
    PartsCase{"ws://0177.0.0.1/", "ws://127.0.0.1/", "ws", "127.0.0.1", std::nullopt, "/"},
    PartsCase{"ws://1.2.3.4./", "ws://1.2.3.4/", "ws", "1.2.3.4", std::nullopt, "/"},
    PartsCase{"ws://192.168.0x1.020:9/", "ws://192.168.1.16:9/", "ws", "192.168.1.16", 9, "/"},
    PartsCase{"ws://0x/", "ws://0.0.0.0/", "ws", "0.0.0.0", std::nullopt, "/"},
    PartsCase{"foo://1.2.3.256/", "foo://1.2.3.256/", "foo", "1.2.3.256", std::nullopt, "/"},
    PartsCase{"ws://1.2.3.a/", "ws://1.2.3.a/", "ws", "1.2.3.a", std::nullopt, "/"},
    // IPv6, serialised with the first longest zero run compressed.
    PartsCase{"ws://[::1]:9000/", "ws://[::1]:9000/", "ws", "[::1]", 9000, "/"},
    PartsCase{"ws://[0:0:0:0:0:0:0:1]/", "ws://[::1]/", "ws", "[::1]", std::nullopt, "/"},
    PartsCase{"ws://[1:0:0:2:0:0:0:3]/", "ws://[1:0:0:2::3]/", "ws", "[1:0:0:2::3]", std::nullopt,
              "/"},
    PartsCase{"ws://[1:0:0:2:3:0:0:4]/", "ws://[1::2:3:0:0:4]/", "ws", "[1::2:3:0:0:4]",
              std::nullopt, "/"},
    PartsCase{"ws://[1:2:3:4:5:6:0:8]/", "ws://[1:2:3:4:5:6:0:8]/", "ws", "[1:2:3:4:5:6:0:8]",
              std::nullopt, "/"},
    PartsCase{"ws://[::ffff:192.168.1.2]/", "ws://[::ffff:c0a8:102]/", "ws", "[::ffff:c0a8:102]",
              std::nullopt, "/"},
    PartsCase{"ws://[ABCD::]/", "ws://[abcd::]/", "ws", "[abcd::]", std::nullopt, "/"},
    // Domains through UTS #46: mapping, non-transitional sharp s, symbols,
    // percent-encoded UTF-8, ideographic full stop, hyphenated ASCII labels.
    PartsCase{"ws://B\xC3\xBC"
              "cher.Example/",
              "ws://xn--bcher-kva.example/", "ws", "xn--bcher-kva.example", std::nullopt, "/"},
    PartsCase{"ws://fa\xC3\x9F.de/", "ws://xn--fa-hia.de/", "ws", "xn--fa-hia.de", std::nullopt,
              "/"},
    PartsCase{"ws://\xE2\x98\x83.net/", "ws://xn--n3h.net/", "ws", "xn--n3h.net", std::nullopt,
              "/"},
    PartsCase{"ws://%C3%BC.de/", "ws://xn--tda.de/", "ws", "xn--tda.de", std::nullopt, "/"},
    PartsCase{"ws://a\xE3\x80\x82\xC3\xBC/", "ws://a.xn--tda/", "ws", "a.xn--tda", std::nullopt,
              "/"},
    PartsCase{"ws://a-.\xC3\xBC/", "ws://a-.xn--tda/", "ws", "a-.xn--tda", std::nullopt, "/"},
    PartsCase{"ws://-x-.example/", "ws://-x-.example/", "ws", "-x-.example", std::nullopt, "/"},
    // Non-special hosts are opaque; an empty host is not a missing one.
    PartsCase{"foo://Host%41/", "foo://Host%41/", "foo", "Host%41", std::nullopt, "/"},
    PartsCase{"foo://", "foo://", "foo", "", std::nullopt, ""},
    PartsCase{"foo:/a", "foo:/a", "foo", std::nullopt, std::nullopt, "/a"},
    // Backslashes, dot segments, tabs and newlines, surrounding controls.
    PartsCase{"ws:\\\\host\\a\\b", "ws://host/a/b", "ws", "host", std::nullopt, "/a/b"},
    PartsCase{"ws://host/a/./b/../c/%2e%2E/d", "ws://host/a/d", "ws", "host", std::nullopt, "/a/d"},
    PartsCase{"w\ts://ho\nst/p\r", "ws://host/p", "ws", "host", std::nullopt, "/p"},
    PartsCase{" \x01ws://host/ \x1F", "ws://host/", "ws", "host", std::nullopt, "/"},
    PartsCase{"ws:host", "ws://host/", "ws", "host", std::nullopt, "/"},
    // File URLs and Windows drive letters.
    PartsCase{"file:///C|/x", "file:///C:/x", "file", "", std::nullopt, "/C:/x"},
    PartsCase{"file://C:/x", "file:///C:/x", "file", "", std::nullopt, "/C:/x"},
    PartsCase{"file:///C:/../..", "file:///C:/", "file", "", std::nullopt, "/C:/"},
    PartsCase{"file://localhost/x", "file:///x", "file", "", std::nullopt, "/x"},
    PartsCase{"file://Server/share", "file://server/share", "file", "server", std::nullopt,
              "/share"},
    // Opaque paths keep their text; a space before '?' or '#' is encoded.
    PartsCase{"mailto:Someone@Example.com", "mailto:Someone@Example.com", "mailto", std::nullopt,
              std::nullopt, "Someone@Example.com"},
    PartsCase{"sc:a b  #f", "sc:a b %20#f", "sc", std::nullopt, std::nullopt, "a b %20"},
    PartsCase{"sc:\x01\xC3\xA9", "sc:%01%C3%A9", "sc", std::nullopt, std::nullopt, "%01%C3%A9"}};

INSTANTIATE_TEST_SUITE_P(Absolute, UrlParts, testing::ValuesIn(kPartsCases),
                         vqtest::param_names(kPartsCases, &PartsCase::input));

// One URL with every part filled. The last @ before the host ends the credentials and the first
// colon splits them, so the password is p@ss:w, and its own @ and colon come back encoded. The
// apostrophe in the query becomes %27 because wss is a special scheme.
TEST(UrlAccessors, MirrorTheJavaScriptUrlObject) {
  const Url url = must_parse("wss://us er:p@ss:w@[::1]:9000/a b?q'x#f`g");
  EXPECT_EQ(url.protocol(), "wss:");
  EXPECT_EQ(url.username(), "us%20er");
  EXPECT_EQ(url.password(), "p%40ss%3Aw");
  EXPECT_EQ(url.hostname(), "[::1]");
  EXPECT_EQ(url.host_and_port(), "[::1]:9000");
  // An explicit port wins over the 443 that wss would give.
  EXPECT_EQ(url.port_or_known_default(), 9000);
  EXPECT_EQ(url.pathname(), "/a%20b");
  EXPECT_EQ(url.search(), "?q%27x");
  EXPECT_EQ(url.hash(), "#f%60g");
  EXPECT_TRUE(url.is_special());
  EXPECT_EQ(url.href(), "wss://us%20er:p%40ss%3Aw@[::1]:9000/a%20b?q%27x#f%60g");
}

// An empty search() or hash() does not prove that the part is absent: the bare ? and # are still
// in href. Code that has to tell the two apart cannot rely on these accessors.
TEST(UrlAccessors, EmptyQueryAndFragmentReadAsEmptyButStayInHref) {
  const Url url = must_parse("foo://h/p?#");
  EXPECT_EQ(url.search(), "");
  EXPECT_EQ(url.hash(), "");
  EXPECT_EQ(url.href(), "foo://h/p?#");
  EXPECT_FALSE(url.is_special());
  EXPECT_EQ(must_parse("foo://h/?'").search(), "?'");  // only special URLs encode '
}

// port() has no value for a default port, so a caller that wants a port to connect to needs this
// method. The explicit port comes first, then the scheme's default; file is special yet has none,
// and an unknown scheme such as foo has none either.
TEST(UrlAccessors, KnownDefaultPortsPerScheme) {
  EXPECT_EQ(must_parse("ws://h/").port_or_known_default(), 80);
  EXPECT_EQ(must_parse("wss://h/").port_or_known_default(), 443);
  EXPECT_EQ(must_parse("http://h/").port_or_known_default(), 80);
  EXPECT_EQ(must_parse("https://h/").port_or_known_default(), 443);
  EXPECT_EQ(must_parse("ftp://h/").port_or_known_default(), 21);
  EXPECT_EQ(must_parse("file:///x").port_or_known_default(), std::nullopt);
  EXPECT_EQ(must_parse("foo://h/").port_or_known_default(), std::nullopt);
  EXPECT_EQ(must_parse("ws://h:8443/").port_or_known_default(), 8443);
}

TEST(UrlSetPort, SetsReplacesAndClears) {
  Url url = must_parse("ws://robot.local/ctl");
  ASSERT_TRUE(url.set_port(8443).has_value());
  EXPECT_EQ(url.href(), "ws://robot.local:8443/ctl");
  ASSERT_TRUE(url.set_port(9000).has_value());
  EXPECT_EQ(url.port(), 9000);
  // Passing no value removes the port, and the path stays as it was.
  ASSERT_TRUE(url.set_port(std::nullopt).has_value());
  EXPECT_EQ(url.port(), std::nullopt);
  EXPECT_EQ(url.href(), "ws://robot.local/ctl");
}

TEST(UrlSetPort, DefaultPortOfTheSchemeIsNotStored) {
  Url url = must_parse("ws://host:9000/");
  // Setting the default does more than leave nothing new behind: the 9000 that was there must go
  // too. The same 80 is kept for foo below, which has no default port.
  ASSERT_TRUE(url.set_port(80).has_value());
  EXPECT_EQ(url.port(), std::nullopt);
  EXPECT_EQ(url.href(), "ws://host/");
  Url other = must_parse("foo://host/");
  ASSERT_TRUE(other.set_port(80).has_value());
  EXPECT_EQ(other.href(), "foo://host:80/");
}

// The input parses as host ws, an empty port and the path //host, so the new port goes between
// host and path and the path keeps both slashes.
TEST(UrlSetPort, UpperCaseSchemeTypedAsHostGetsAPort) {
  Url url = must_parse("ws://WS://host");
  ASSERT_TRUE(url.set_port(8443).has_value());
  EXPECT_EQ(url.href(), "ws://ws:8443//host");
}

TEST(UrlSetPort, UrlsThatCannotHaveAPortRefuse) {
  for (const char* input : {"file:///x", "file://server/x", "mailto:x", "foo:///x", "foo:/x"}) {
    Url url = must_parse(input);
    // Kept to show that a refused call leaves the URL exactly as it was.
    const std::string before = url.href();
    const vq::Status status = url.set_port(8443);
    // Ends the whole test, not just this round of the loop, because without a failure there is no
    // error text to compare.
    ASSERT_FALSE(status.has_value()) << input;
    EXPECT_EQ(status.error().text(), "URL cannot have a port") << input;
    EXPECT_EQ(url.href(), before) << input;
  }
}

// The URL to start from, the text given to the setter, and the full href expected afterwards,
// which also shows that query and fragment survive.
struct PathnameCase {
  const char* url;
  const char* pathname;
  const char* href;
};

class UrlSetPathname : public testing::TestWithParam<PathnameCase> {};

TEST_P(UrlSetPathname, ReplacesThePath) {
  Url url = must_parse(GetParam().url);
  // No result is checked here: a URL with an opaque path ignores the call, and the mailto case
  // sees that only through its unchanged href.
  url.set_pathname(GetParam().pathname);
  EXPECT_EQ(url.href(), GetParam().href) << GetParam().url << " <- " << GetParam().pathname;
  // What the setter leaves must survive a reparse unchanged.
  EXPECT_EQ(must_parse(url.href()).href(), url.href());
}

const PathnameCase kPathnameCases[] = {PathnameCase{"ws://h:9000", "", "ws://h:9000/"},
                                       PathnameCase{"ws://h/old?q#f", "a/b", "ws://h/a/b?q#f"},
                                       PathnameCase{"ws://h/", "/a/../b/./c", "ws://h/b/c"},
                                       PathnameCase{"ws://h/", "\\a\\b", "ws://h/a/b"},
                                       PathnameCase{"ws://h/", "/a b?c#d", "ws://h/a%20b%3Fc%23d"},
                                       PathnameCase{"ws://h/", "/a\tb\n", "ws://h/ab"},
                                       PathnameCase{"foo://h/x", "y", "foo://h/y"},
                                       PathnameCase{"foo://h/x", "", "foo://h"},
                                       PathnameCase{"foo:/x", "//y", "foo:/.//y"},
                                       PathnameCase{"foo:/x", "", "foo:/"},
                                       PathnameCase{"file:///C:/x", "/../..", "file:///"},
                                       PathnameCase{"file:///x", "C|/y", "file:///C:/y"},
                                       PathnameCase{"mailto:me", "you", "mailto:me"}};

INSTANTIATE_TEST_SUITE_P(Setter, UrlSetPathname, testing::ValuesIn(kPathnameCases),
                         vqtest::param_names(kPathnameCases, [](const PathnameCase& c) {
                           return std::string(c.url) + " to " + c.pathname;
                         }));

// The /. is only a guard in the written form: pathname() leaves it out and href() puts it back, so
// that not-a-host is not read as a host on the next parse.
TEST(UrlRoundTrip, HostlessPathStartingWithSlashesKeepsItsMeaning) {
  const Url url = must_parse("web+demo:/.//not-a-host/");
  EXPECT_EQ(url.host(), std::nullopt);
  EXPECT_EQ(url.pathname(), "//not-a-host/");
  EXPECT_EQ(url.href(), "web+demo:/.//not-a-host/");
}

struct EncodeCase {
  vq::url::detail::EncodeSet set;
  // Characters must stand in the order of the probe text, because the test collects them in that
  // order and compares whole strings.
  const char* encoded;  // what of " \"#'<>?`{}^/:;=@[\\]|$%&+," the set encodes
};

class UrlEncodeSets : public testing::TestWithParam<EncodeCase> {};

TEST_P(UrlEncodeSets, EncodeExactlyTheirMembers) {
  const std::string probe = " \"#'<>?`{}^/:;=@[\\]|$%&+,";
  std::string encoded;
  for (const char c : probe) {
    // Goes through the probe one character at a time and keeps the members, so a character too
    // many shows up as clearly as a missing one.
    if (vq::url::detail::in_encode_set(static_cast<unsigned char>(c), GetParam().set)) {
      encoded.push_back(c);
    }
  }
  EXPECT_EQ(encoded, GetParam().encoded);
  // Controls, DEL and non-ASCII bytes are in every set.
  for (const unsigned char c : {0x00, 0x1F, 0x7F, 0x80, 0xFF}) {
    // The braces turn the byte into an int, so a failure prints its number and not a raw control
    // character.
    EXPECT_TRUE(vq::url::detail::in_encode_set(c, GetParam().set)) << int{c};
  }
  // A letter is in none of the sets; without this check a function that returned true for the
  // unprintable bytes regardless of range would be harder to tell from a right one.
  EXPECT_FALSE(vq::url::detail::in_encode_set('a', GetParam().set));
}

using vq::url::detail::EncodeSet;
// Gives the test names a readable suffix. The switch has no default, so a compiler can warn when
// an enumerator is added and not handled. Two unhandled sets would both be called unknown, and
// test names have to be unique.
std::string encode_set_name(EncodeSet set) {
  switch (set) {
    case EncodeSet::kC0Control:
      return "C0Control";
    case EncodeSet::kFragment:
      return "Fragment";
    case EncodeSet::kQuery:
      return "Query";
    case EncodeSet::kSpecialQuery:
      return "SpecialQuery";
    case EncodeSet::kPath:
      return "Path";
    case EncodeSet::kUserinfo:
      return "Userinfo";
    case EncodeSet::kComponent:
      return "Component";
  }
  return "unknown";
}

// The sets build on each other: SpecialQuery is Query plus the apostrophe, Path is Query plus
// ?`{}^, Userinfo adds /:;=@[\]| to Path, and Component adds $%&+, to Userinfo. Fragment stands
// apart, with the backtick but without #. The apostrophe is in SpecialQuery alone, so even
// Component leaves it as it is. C0Control has none of the printable probe characters.
INSTANTIATE_TEST_SUITE_P(
    Sets, UrlEncodeSets,
    testing::Values(EncodeCase{EncodeSet::kC0Control, ""},
                    EncodeCase{EncodeSet::kFragment, " \"<>`"},
                    EncodeCase{EncodeSet::kQuery, " \"#<>"},
                    EncodeCase{EncodeSet::kSpecialQuery, " \"#'<>"},
                    EncodeCase{EncodeSet::kPath, " \"#<>?`{}^"},
                    EncodeCase{EncodeSet::kUserinfo, " \"#<>?`{}^/:;=@[\\]|"},
                    EncodeCase{EncodeSet::kComponent, " \"#<>?`{}^/:;=@[\\]|$%&+,"}),
    vqtest::param_names<EncodeCase>([](const EncodeCase& c) { return encode_set_name(c.set); }));

// Encoding works on bytes, so the two-byte U+00E9 becomes %C3%A9, and it writes upper-case hex
// digits; decoding takes lower case as well, as in %a9.
TEST(UrlEncoding, PercentEncodeAndDecodeAreInverse) {
  using vq::url::detail::percent_decode;
  using vq::url::detail::percent_encode;
  EXPECT_EQ(percent_encode("a b\xC3\xA9/", EncodeSet::kComponent), "a%20b%C3%A9%2F");
  EXPECT_EQ(percent_decode("a%20b%C3%a9%2F"), "a b\xC3\xA9/");
  // A % without two hex digits after it is kept as text and is no error: here it ends the input,
  // and below zz is not hex and %4 is one digit short.
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
}

}  // namespace
