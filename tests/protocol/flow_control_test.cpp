#include "protocol/flow_control.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/messages.hpp"

namespace harlune::protocol {
namespace {

TEST(FlowControl, TheOfferAndTheAnswerHeaders) {
  EXPECT_TRUE(OffersFlowControl("credit-1"));
  EXPECT_TRUE(OffersFlowControl(" credit-2 , credit-1 "));
  EXPECT_FALSE(OffersFlowControl(""));
  EXPECT_FALSE(OffersFlowControl("credit-10"));
  EXPECT_FALSE(OffersFlowControl("credit"));

  EXPECT_EQ(FlowControlAnswer(4194304), "credit-1; window=4194304");
  struct Case {
    std::string value;
    std::optional<std::uint64_t> window;
  } cases[] = {
      {"credit-1; window=4194304", 4194304},
      {"credit-1;window=65536", 65536},  // the smallest window
      {"credit-1; window=65535", std::nullopt},
      {"credit-1; window=1073741824", 1073741824},
      {"credit-1; window=1073741825", std::nullopt},
      {"credit-1; window=", std::nullopt},
      {"credit-1; window=12x", std::nullopt},
      {"credit-1; window=-5", std::nullopt},
      {"credit-1; window=99999999999999999999999", std::nullopt},
      {"credit-1", std::nullopt},
      {"credit-2; window=4194304", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFlowControlAnswer(c.value), c.window) << c.value;
}

TEST(FlowControl, TheSenderSpendsItsWindowAndIsGivenItBack) {
  SendWindow w(100);
  EXPECT_EQ(w.Available(), 100u);
  w.Spend(60);
  w.Spend(40);
  EXPECT_EQ(w.Available(), 0u);
  EXPECT_TRUE(w.Grant(30));
  EXPECT_EQ(w.Available(), 30u);
  // The receiver never has room beyond the window: a larger grant is capped.
  EXPECT_FALSE(w.Grant(71));
  EXPECT_EQ(w.Available(), 100u);
  EXPECT_FALSE(w.Grant(1));
  EXPECT_EQ(w.Available(), 100u);
}

TEST(FlowControl, TheReceiverGivesCreditBackInQuarterWindowsAsBytesLeave) {
  ReceiveWindow w(400);
  EXPECT_TRUE(w.Received(300));
  EXPECT_TRUE(w.Received(100));
  // The whole window is out: one byte more broke the sender's credit.
  EXPECT_FALSE(w.Received(1));
  EXPECT_EQ(w.Outstanding(), 400u);

  EXPECT_EQ(w.Taken(60), 0u);   // less than a quarter left: nothing yet
  EXPECT_EQ(w.Taken(40), 100u);  // a quarter: all that left goes back
  EXPECT_EQ(w.Outstanding(), 300u);
  EXPECT_TRUE(w.Received(100));
  EXPECT_EQ(w.Taken(250), 250u);
  // Never more credit than bytes received: taking what never arrived
  // gives nothing back.
  EXPECT_EQ(w.Taken(1000), 150u);
  EXPECT_EQ(w.Outstanding(), 0u);
  EXPECT_EQ(w.Taken(1000), 0u);
  EXPECT_TRUE(w.Received(400));
}

TEST(FlowControl, TheCreditMessageRoundTrips) {
  Credit credit;
  credit.StreamID = 7;
  credit.Bytes = 5'000'000'000ull;  // more than 32 bits
  std::string text = Encode(credit);
  EXPECT_EQ(text, R"({"type":"credit","streamId":7,"bytes":5000000000})");
  auto back = Decode<Credit>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, credit);
  EXPECT_FALSE(Decode<Credit>(R"({"type":"credit","streamId":7,"bytes":-1})"));
  EXPECT_FALSE(Decode<Credit>(R"({"type":"credit","streamId":7,"bytes":"lots"})"));
}

}  // namespace
}  // namespace harlune::protocol
