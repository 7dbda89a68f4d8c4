// Times from the tunnel server: any JSON value through DecodeTime, and any
// text through the RFC 3339 parser. A decoded time must format, and what it
// formats to must read back as the same time.
#include "base/json.hpp"
#include "fuzz_target.hpp"
#include "protocol/time.hpp"

using namespace harlune;
using namespace harlune::protocol;

static void checkTime(const Time& t) {
  if (!t.At) return;
  std::string text = FormatRFC3339Nano(t);
  auto again = ParseRFC3339(text);
  FUZZ_CHECK(again, text + ": " + again.error().message());
  FUZZ_CHECK(*again == t, text + " reads back as " + FormatRFC3339Nano(*again));
  // The wire form (UTC, whole seconds) is stable after one round.
  std::string wire = json::write(EncodeTime(t));
  auto fromWire = DecodeTime(EncodeTime(t));
  FUZZ_CHECK(fromWire, wire + ": " + fromWire.error().message());
  FUZZ_CHECK(json::write(EncodeTime(*fromWire)) == wire, wire);
}

FUZZ_TARGET(time) {
  if (auto t = ParseRFC3339(input)) checkTime(*t);
  auto value = json::parse(input);
  if (!value) return;
  if (auto t = DecodeTime(*value)) checkTime(*t);
}
