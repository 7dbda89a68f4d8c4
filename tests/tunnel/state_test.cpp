/*
 * Checks how an anonymous session is written to its state file, read back and removed. Most tests
 * save or write a file in a temporary directory, load it with a fixed server and a fixed current
 * time, and then look at what is left on disk. Loading also cleans up: a file that was read but is
 * of no use is deleted, while something that cannot be read stays. Saving must leave no temporary
 * file behind and must at no moment expose the tokens to other users.
 */
#include "tunnel/state.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <dirent.h>

#include "protocol/time.hpp"
#include "support/temp_dir.hpp"

namespace harlune::tunnel {
namespace {

using std::chrono::system_clock;
using test::TempDir;

// Loading compares this text literally with the endpoint in the file; a trailing slash is enough
// to make it another server.
constexpr const char* kServer = "https://tunnel.example";

// Neither the parse result nor the time inside it is checked before use, so pass text that is
// known to be valid.
system_clock::time_point at(const char* rfc3339) { return *protocol::ParseRFC3339(rfc3339)->At; }

// The default expiry has a fraction and an offset, and equals 01:04:05.5 UTC. A null argument
// leaves the time unset, which is written as year 1. The angle brackets in the consumer token are
// there to be escaped.
AnonSession sampleSession(const char* expires = "2030-01-02T03:04:05.5+02:00") {
  AnonSession s;
  s.SessionID = "sess-1";
  s.PublicURL = "https://anon-1.tunnel.example";
  s.ConsumerToken = "consumer <1>";
  s.AgentToken = "agent-1";
  if (expires) s.ExpiresAt = *protocol::ParseRFC3339(expires);
  return s;
}

TEST(AnonState, FileFormat) {
  EXPECT_EQ(encodeAnonState(kServer, sampleSession()),
            "{\n"
            "  \"endpoint\": \"https://tunnel.example\",\n"
            "  \"sessionId\": \"sess-1\",\n"
            "  \"publicUrl\": \"https://anon-1.tunnel.example\",\n"
            "  \"consumerToken\": \"consumer \\u003c1\\u003e\",\n"
            "  \"agentToken\": \"agent-1\",\n"
            "  \"expiresAt\": \"2030-01-02T03:04:05.5+02:00\"\n"
            "}");
  EXPECT_NE(encodeAnonState(kServer, sampleSession("2030-01-02T03:04:05Z")).find("\"expiresAt\": \"2030-01-02T03:04:05Z\""),
            std::string::npos);
  EXPECT_NE(encodeAnonState(kServer, sampleSession(nullptr)).find("\"expiresAt\": \"0001-01-01T00:00:00Z\""),
            std::string::npos);
}

TEST(AnonState, SaveThenLoad) {
  TempDir tmp;
  const std::string path = tmp.file("new/dir/anon-session.json");
  // A returned error converts to true, so false means the save succeeded. The two missing
  // directories on the path have to be created by the save itself.
  ASSERT_FALSE(saveAnonState(path, kServer, sampleSession()));
  EXPECT_EQ(test::file_mode(path), 0600u);
  EXPECT_EQ(test::file_mode(tmp.file("new/dir")), 0700u);
  EXPECT_EQ(tmp.list("new/dir"), std::vector<std::string>{"anon-session.json"});  // no temporary left

  // About four minutes before the expiry of 01:04:05.5 UTC, so the session is still usable and its
  // file must survive the load.
  auto loaded = loadAnonState(path, kServer, at("2030-01-02T01:00:00Z"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, sampleSession());
  EXPECT_TRUE(test::file_mode(path).has_value());
}

TEST(AnonState, NothingForEmptyPathOrNoSession) {
  TempDir tmp;
  // Having nowhere to save or nothing to save is not an error: the call reports success and
  // creates no file.
  EXPECT_FALSE(saveAnonState("", kServer, sampleSession()));
  EXPECT_FALSE(saveAnonState(tmp.file("s.json"), kServer, std::nullopt));
  EXPECT_FALSE(test::file_mode(tmp.file("s.json")).has_value());
  EXPECT_FALSE(loadAnonState("", kServer, system_clock::now()));
  removeAnonState("");
}

// Each file can be read but gives no usable session, so loading returns nothing and deletes it.
// The truncated one ends after 60 bytes, inside the sessionId value. Expiry is a strict bound: a
// session that expires exactly now is already over.
TEST(AnonState, UnusableFilesAreRemoved) {
  const auto now = at("2030-01-02T01:00:00Z");
  struct Case {
    std::string name, content;
  } cases[] = {
      {"truncated", encodeAnonState(kServer, sampleSession()).substr(0, 60)},
      {"not JSON", "hello"},
      {"not an object", "[]"},
      {"null", "null"},
      {"wrong type", R"({"agentToken": 5})"},
      {"bad time", R"({"endpoint":"https://tunnel.example","publicUrl":"u","agentToken":"a","expiresAt":"soon"})"},
      {"other server", encodeAnonState("https://other.example", sampleSession())},
      {"server differs by a slash", encodeAnonState("https://tunnel.example/", sampleSession())},
      {"expired by a second", encodeAnonState(kServer, sampleSession("2030-01-02T00:59:59Z"))},
      {"expires now", encodeAnonState(kServer, sampleSession("2030-01-02T01:00:00Z"))},
      {"zero time", encodeAnonState(kServer, sampleSession(nullptr))},
      {"no expiry", R"({"endpoint":"https://tunnel.example","publicUrl":"u","agentToken":"a"})"},
      {"no agent token", R"({"endpoint":"https://tunnel.example","publicUrl":"u","expiresAt":"2031-01-01T00:00:00Z"})"},
      {"no public URL", R"({"endpoint":"https://tunnel.example","agentToken":"a","expiresAt":"2031-01-01T00:00:00Z"})"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    tmp.write("anon-session.json", c.content);
    EXPECT_FALSE(loadAnonState(tmp.file("anon-session.json"), kServer, now)) << c.name;
    EXPECT_FALSE(test::file_mode(tmp.file("anon-session.json")).has_value()) << c.name << ": not removed";
  }
}

// The consumer token is absent and the session id is null, yet the file loads. Neither is
// required, unlike the endpoint, public URL, agent token and expiry.
TEST(AnonState, KeysMatchIgnoringCaseAndUnknownKeysAreIgnored) {
  TempDir tmp;
  tmp.write("s.json", R"({"ENDPOINT":"https://tunnel.example","PublicUrl":"u","agenttoken":"a",)"
                      R"("expiresAt":"2031-01-01T00:00:00Z","future":{"x":1},"sessionId":null})");
  auto loaded = loadAnonState(tmp.file("s.json"), kServer, at("2030-01-01T00:00:00Z"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->AgentToken, "a");
  EXPECT_EQ(loaded->PublicURL, "u");
}

TEST(AnonState, UnreadableFilesAreLeftAlone) {
  TempDir tmp;
  // Missing: nothing happens.
  EXPECT_FALSE(loadAnonState(tmp.file("missing.json"), kServer, system_clock::now()));
  // A directory in the file's place cannot be read and is not deleted; saving
  // over it fails without leaving a temporary file.
  ASSERT_EQ(::mkdir(tmp.file("anon-session.json").c_str(), 0700), 0);
  EXPECT_FALSE(loadAnonState(tmp.file("anon-session.json"), kServer, system_clock::now()));
  EXPECT_TRUE(test::file_mode(tmp.file("anon-session.json")).has_value());
  EXPECT_TRUE(saveAnonState(tmp.file("anon-session.json"), kServer, sampleSession()));
  EXPECT_EQ(tmp.list(), std::vector<std::string>{"anon-session.json"});
}

TEST(AnonState, SaveBelowARegularFileFails) {
  TempDir tmp;
  tmp.write("file", "x");
  // A regular file stands where a directory is needed, so the directories cannot be created and
  // the system's reason must reach the caller.
  Error err = saveAnonState(tmp.file("file/sub/anon-session.json"), kServer, sampleSession());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("not a directory"), std::string::npos) << err.message();
}

TEST(AnonState, RemoveIgnoresErrors) {
  TempDir tmp;
  tmp.write("s.json", "{}");
  removeAnonState(tmp.file("s.json"));
  EXPECT_FALSE(test::file_mode(tmp.file("s.json")).has_value());
  removeAnonState(tmp.file("s.json"));  // already gone
}

// While saves run, every entry that appears in the directory (the
// temporary file included) is readable by its owner only.
TEST(AnonState, NeverReadableByOthersWhileWritten) {
  TempDir tmp;
  const std::string dir = tmp.file("cfg");
  const std::string path = dir + "/anon-session.json";
  // The first save creates the directory, so the watcher has something to open from the start.
  ASSERT_FALSE(saveAnonState(path, kServer, sampleSession()));
  std::atomic<bool> done{false};
  std::atomic<int> seen{0}, exposed{0};
  std::thread watcher([&] {
    while (!done) {
      DIR* d = ::opendir(dir.c_str());
      if (!d) continue;
      while (dirent* entry = ::readdir(d)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        // An entry can vanish between being listed and being examined, because a save replaces its
        // temporary file. Such entries are skipped and not counted.
        if (::stat((dir + "/" + name).c_str(), &st) != 0) continue;
        ++seen;
        // The mask 077 covers all permissions of group and others: 0600 passes, 0644 is counted.
        if (st.st_mode & 077) ++exposed;
      }
      ::closedir(d);
    }
  });
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(saveAnonState(path, kServer, sampleSession()));
  done = true;
  watcher.join();
  // Guards against an empty success: without a single entry examined, zero exposed ones would
  // prove nothing.
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(exposed.load(), 0);
}

}  // namespace
}  // namespace harlune::tunnel
