// What the operator types at the quick-connect prompt, turned into the ws URL
// the sender connects to.
#include <gtest/gtest.h>

#include <string>

#include "app/modes/modes.h"
#include "url/url.h"

namespace vq {
namespace {

struct TargetCase {
  const char* typed;
  const char* normalised;
};

TEST(NormalizeTarget, TypedTargetsBecomeWsUrlsWithAPort) {
  for (TargetCase c : {
           TargetCase{"192.168.1.20", "ws://192.168.1.20:8443/"},
           TargetCase{"robot.local:9000", "ws://robot.local:9000/"},
           TargetCase{"ws://robot.local/ctl", "ws://robot.local:8443/ctl"},
           TargetCase{"[::1]:9000", "ws://[::1]:9000/"},
           TargetCase{"", "ws://127.0.0.1:8443/"},
           // Only the exact lower-case prefix is recognised: WS is then the host
           // and //host the path.
           TargetCase{"WS://host", "ws://ws:8443//host"},
           // :80 is the ws default, which the URL rules drop, so it is replaced.
           TargetCase{"ws://host:80/", "ws://host:8443/"},
           TargetCase{"host:80", "ws://host:8443/"},
           TargetCase{"ws://host:8443", "ws://host:8443/"},
           TargetCase{"ws://host:0/", "ws://host:0/"},
           TargetCase{"ROBOT.Local:9000/a?b", "ws://robot.local:9000/a?b"},
           TargetCase{"0x7f.1", "ws://127.0.0.1:8443/"},
           TargetCase{"ws://[0:0::1]:1/", "ws://[::1]:1/"},
           TargetCase{"ws://127.0.0.1:8443/", "ws://127.0.0.1:8443/"},
       }) {
    SCOPED_TRACE(c.typed);
    auto target = normalize_target(c.typed);
    ASSERT_TRUE(target.has_value()) << target.error().text();
    EXPECT_EQ(*target, c.normalised);
  }
}

TEST(NormalizeTarget, UnusableTargetsFailWithTheParsersMessage) {
  auto bare = normalize_target("ws://");
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().text(), "empty host");

  // Whatever the parser says about the prefixed text is passed on unchanged.
  for (const char* typed : {"host:99999", "ws://host:x/", "a b", "[::1", "1.2.3.4.5", "ws://:1/"}) {
    SCOPED_TRACE(typed);
    const std::string prefixed =
        std::string(typed).starts_with("ws://") ? typed : "ws://" + std::string(typed);
    auto url = url::Url::parse(prefixed);
    ASSERT_FALSE(url.has_value()) << url->href();
    auto target = normalize_target(typed);
    ASSERT_FALSE(target.has_value()) << *target;
    EXPECT_EQ(target.error().text(), url.error().text());
  }
}

TEST(NormalizeTarget, ResultsAreFixedPoints) {
  for (const char* typed :
       {"192.168.1.20", "robot.local:9000", "ws://robot.local/ctl", "[::1]:9000", "WS://host",
        "ws://host:80/", "", "h/%zz?q#f", "user:pw@h"}) {
    SCOPED_TRACE(typed);
    auto once = normalize_target(typed);
    ASSERT_TRUE(once.has_value()) << once.error().text();
    auto twice = normalize_target(*once);
    ASSERT_TRUE(twice.has_value()) << twice.error().text();
    EXPECT_EQ(*twice, *once);
  }
}

}  // namespace
}  // namespace vq
