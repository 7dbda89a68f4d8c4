// End-to-end: `harlune start` on a machine with no local model server. The
// agent discovers as it would for a user (OLLAMA_HOST unset, the well-known
// ports on 127.0.0.1), gives its hints, on a terminal offers to install
// Ollama, and then goes online without a local model. The search path holds
// only a fake curl and sh, so no real install can run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "cli/binary_fixture.hpp"
#include "discovery/candidates.hpp"
#include "protocol/messages.hpp"
#include "support/fake_programs.hpp"
#include "support/fake_tunnel_server.hpp"
#include "support/pty_session.hpp"
#include "cli/hint_texts.hpp"

namespace harlune::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::chrono::milliseconds kAgentWait = 20s;

const std::string kOffer = "Install Ollama now? [y/N] ";

// Whether something accepts connections on 127.0.0.1:`port`.
bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

class StartWithoutModels : public BinaryTest {
 protected:
  void SetUp() override {
    // A model server of this machine would be found, and an installed
    // Ollama would change the installer's plan: neither can be helped here.
    for (const auto& row : discovery::WellKnownPorts) {
      if (listening(row.port)) GTEST_SKIP() << "a server listens on 127.0.0.1:" << row.port << " (" << row.hint << ")";
    }
    if (::access("/usr/local/bin/ollama", F_OK) == 0 || ::access("/usr/bin/ollama", F_OK) == 0) GTEST_SKIP() << "an Ollama is installed";
    ::symlink("/bin/sh", (progs.bin() + "/sh").c_str());
    progs.script("curl", "exit 1");
    tmp.write("cfg/config.json", R"({"token": "tok-1", "machineId": "m-1"})");
  }

  std::vector<std::string> args() const { return {"--name", "box", "--server", server.base_url()}; }
  std::vector<std::string> env() const { return environment({"PATH=" + progs.bin(), "TERM=dumb"}); }

  // Accepts the agent's connection once it comes.
  ::testing::AssertionResult acceptAgent() {
    auto peer = server.wait_peer(kAgentWait);
    if (!peer) return ::testing::AssertionFailure() << "the agent never connected";
    for (;;) {
      auto m = peer->receive(kAgentWait);
      if (!m) return ::testing::AssertionFailure() << "no hello";
      if (m->binary || protocol::PeekType(m->data).value_or("") != protocol::kTypeHello) continue;
      protocol::HelloAck ack;
      ack.PublicURL = "https://box.tunnel.test";
      peer->send_text(protocol::Encode(ack));
      return ::testing::AssertionSuccess();
    }
  }

  test::FakeTunnelServer server;
  test::FakePrograms progs;
};

TEST_F(StartWithoutModels, WithoutATerminalHintsAndGoesOnline) {
  test::RunOptions opts = options({"PATH=" + progs.bin()});
  opts.input = "y\n";  // never read: there is nobody to ask
  test::RunningBinary agent(HARLUNE_BINARY, args(), opts);
  ASSERT_TRUE(acceptAgent()) << agent.out() << agent.err();
  ASSERT_TRUE(agent.wait_output("Harlune is online", kAgentWait));
  agent.signal(SIGINT);
  test::RunResult r = agent.wait();

  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(kNoServer1 + "\n"));
  EXPECT_THAT(r.out, HasSubstr(kNoServer2 + "\n"));
  EXPECT_THAT(r.out, Not(HasSubstr(kOffer)));
  EXPECT_THAT(r.out, Not(HasSubstr(kContinuing)));
  EXPECT_EQ(progs.runs("curl"), 0);
}

TEST_F(StartWithoutModels, OnATerminalOffersTheInstallAndCarriesOnWhenItIsDeclined) {
  test::PtySession term(HARLUNE_BINARY, args(), env());
  ASSERT_EQ(term.error(), "");
  ASSERT_TRUE(term.wait_for(kNoServer1 + "\r\n")) << term.screen();
  ASSERT_TRUE(term.wait_for(kNoServer2 + "\r\n")) << term.screen();
  ASSERT_TRUE(term.wait_for(kOffer)) << term.screen();
  term.type("y\n");
  // The installer shows its plan and asks before it changes anything.
  ASSERT_TRUE(term.wait_for("Run these steps? [y/N] ")) << term.screen();
  term.type("n\n");
  ASSERT_TRUE(term.wait_for("Cancelled. Nothing was changed.\r\n")) << term.screen();
  ASSERT_TRUE(term.wait_for(kContinuing + "\r\n")) << term.screen();

  ASSERT_TRUE(acceptAgent()) << term.screen();
  ASSERT_TRUE(term.wait_for("Harlune is online")) << term.screen();
  term.interrupt();
  EXPECT_EQ(term.wait_exit(), 0) << term.screen();
  EXPECT_EQ(progs.runs("curl"), 0);
}

// Ctrl-C before the tunnel starts stops the agent there: the goodbye comes
// at once, with neither the anonymous notice nor a connection attempt, and
// an interrupted install is not followed by the promise to carry on.
TEST_F(StartWithoutModels, CtrlCAtTheOfferOrDuringTheInstallSaysGoodbyeAtOnce) {
  tmp.write("cfg/config.json", R"({"machineId": "m-1"})");  // anonymous: the notice would follow the hints
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // typed before Ctrl-C, one per question
    std::vector<std::string> shown;    // what appears before the goodbye
  } cases[] = {
      {"at the offer", {}, {}},
      {"at the installer's confirmation", {"y\n"}, {"Run these steps? [y/N] ", "Cancelled.\r\n"}},
  };
  for (const Case& c : cases) {
    test::PtySession term(HARLUNE_BINARY, args(), env());
    ASSERT_EQ(term.error(), "") << c.name;
    ASSERT_TRUE(term.wait_for(kOffer)) << c.name << "\n" << term.screen();
    for (const std::string& answer : c.answers) term.type(answer);
    if (!c.shown.empty()) {
      ASSERT_TRUE(term.wait_for(c.shown.front())) << c.name << "\n" << term.screen();
    }
    term.interrupt();
    for (size_t i = 1; i < c.shown.size(); ++i) {
      ASSERT_TRUE(term.wait_for(c.shown[i])) << c.name << "\n" << term.screen();
    }
    ASSERT_TRUE(term.wait_for("bye\r\n")) << c.name << "\n" << term.screen();
    EXPECT_EQ(term.wait_exit(), 0) << c.name << "\n" << term.screen();
    EXPECT_THAT(term.screen(), Not(HasSubstr("No token configured"))) << c.name;
    EXPECT_THAT(term.screen(), Not(HasSubstr("connecting"))) << c.name;
    EXPECT_THAT(term.screen(), Not(HasSubstr("Continuing without a local model"))) << c.name;
  }
  EXPECT_EQ(progs.runs("curl"), 0);
}

}  // namespace
}  // namespace harlune::cli
