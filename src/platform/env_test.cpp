/*
 * Takes one variable through setting, overwriting and removal, reading it back after each step;
 * the order matters, as every step builds on the last.
 */
#include "platform/env.h"

#include <gtest/gtest.h>

namespace vq::platform {
namespace {

TEST(Env, SetReadUnset) {
    const std::string name = "VELLOQUIN_ENV_TEST";
    ASSERT_TRUE(setEnv(name, ""));
    EXPECT_EQ(getEnv(name), std::optional<std::string>(""));  // set but empty is not unset
    ASSERT_TRUE(setEnv(name, "a=b"));
    EXPECT_EQ(getEnv(name), std::optional<std::string>("a=b"));
    ASSERT_TRUE(unsetEnv(name));
    EXPECT_EQ(getEnv(name), std::nullopt);
}

}  // namespace
}  // namespace vq::platform
