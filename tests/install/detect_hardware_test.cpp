#include "install/detect_hardware.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/async_test.hpp"

namespace harlune::install {
namespace {

// The real probe reads this machine (and runs a GPU tool if one is
// installed); only what every Linux machine has is checked.
TEST(DetectHardware, ReadsThisMachinesMemory) {
  asio::io_context io;
  auto hw = harlune::test::run_async(io, DetectHardware(Context::root(io.get_executor())), std::chrono::seconds(30));
  ASSERT_TRUE(hw);
  EXPECT_GT(hw->RAMBytes, 0u);
  EXPECT_FALSE(hw->Describe().starts_with("unknown RAM"));
}

}  // namespace
}  // namespace harlune::install
