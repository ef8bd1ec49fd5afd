// The Windows build has no SDL2: --gamepad ends the run with one line saying
// so, before any device is looked at, instead of doing nothing.
#include <gtest/gtest.h>

#include <memory>

#include "app/bridge_config.h"
#include "app/modes/controller_input.h"
#include "controller/gamepad.h"

namespace {

TEST(GamepadWin32, GamepadSaysInOneLineThatTheBuildHasNone) {
  vq::BridgeConfig config;
  config.bridge = true;
  config.gamepad = vq::GamepadChoice{};
  const auto input = vq::ControllerInput::prepare(config);
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().text(), vq::kNoGamepadSupport);
  EXPECT_EQ(input.error().text().find('\n'), std::string::npos);
  EXPECT_FALSE(vq::gamepad_support_built_in());
  EXPECT_FALSE(vq::find_gamepad({}));
}

}  // namespace
