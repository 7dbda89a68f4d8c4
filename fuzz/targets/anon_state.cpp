// The anonymous-session state file: any content reads without crashing, and
// a state that reads, written back, reads as the same state (the expiry
// keeps its offset and fraction in the file).
#include "fuzz_target.hpp"
#include "tunnel/state.hpp"

using namespace harlune;

FUZZ_TARGET(anon_state) {
  auto state = tunnel::decodeAnonState(input);
  if (!state) return;
  std::string text = tunnel::encodeAnonState(state->endpoint, state->session);
  auto again = tunnel::decodeAnonState(text);
  FUZZ_CHECK(again, text + ": " + again.error().message());
  FUZZ_CHECK(*again == *state, text);
}
