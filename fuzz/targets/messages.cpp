// Control messages of the tunnel connection. Every message type reads any
// text without crashing; what reads encodes to a text that reads back to the
// same message (times are compared in their wire form: UTC, whole seconds).
#include "fuzz_target.hpp"
#include "protocol/messages.hpp"

using namespace harlune;
using namespace harlune::protocol;

template <class T>
static void roundTrip(std::string_view input, bool exact) {
  auto m = Decode<T>(input);
  if (!m) return;
  std::string once = Encode(*m);
  auto again = Decode<T>(once);
  FUZZ_CHECK(again, once + ": " + again.error().message());
  FUZZ_CHECK(Encode(*again) == once, once + " encodes back as " + Encode(*again));
  if (exact) FUZZ_CHECK(*again == *m, once);
}

FUZZ_TARGET(messages) {
  if (auto type = PeekType(input)) FUZZ_CHECK(!type->empty(), "empty type accepted");
  roundTrip<Envelope>(input, true);
  roundTrip<Hello>(input, true);
  roundTrip<HelloAck>(input, false);  // ExpiresAt keeps its offset and fraction only until encoded
  roundTrip<Ping>(input, true);
  roundTrip<Pong>(input, true);
  roundTrip<Providers>(input, true);
  roundTrip<Metrics>(input, true);
  roundTrip<ReqStart>(input, true);
  roundTrip<ResStart>(input, true);
  roundTrip<StreamRef>(input, true);
  roundTrip<ErrorMsg>(input, true);
  roundTrip<Bye>(input, true);
}
