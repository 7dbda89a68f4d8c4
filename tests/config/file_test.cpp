/*
 * Tests the configuration file on disk: where it lies, how it is saved and loaded, and how a
 * machine id is added to it. Each disk test works in its own temporary directory and compares
 * exact bytes, file modes or error messages. Load may change what it read, by moving a URL from
 * endpoint to server, but that change reaches the disk only through a later save, such as the one
 * EnsureMachineID makes for a new id.
 */
#include "config/config.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sys/stat.h>

namespace harlune::config {
namespace {

using test::TempDir;

// The lookup owns its variables, because the map is moved into the lambda, so it may outlive the
// argument. An unset name gives an empty string, and the code under test cannot tell it from a
// variable set to nothing.
EnvLookup envOf(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(Dir, FirstMatchWins) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string dir;
  };
  // HARLUNE_CONFIG_DIR is the directory itself and comes back untouched, double slash included. An
  // empty one is passed over, and then "/x/" from XDG_CONFIG_HOME becomes "/x/harlune". HOME comes
  // last and gains ".config/harlune".
  const Case cases[] = {
      {{{"HARLUNE_CONFIG_DIR", "/c//d/"}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/c//d/"},
      {{{"HARLUNE_CONFIG_DIR", ""}, {"XDG_CONFIG_HOME", "/x/"}, {"HOME", "/h"}}, "/x/harlune"},
      {{{"HOME", "/home/u/"}}, "/home/u/.config/harlune"},
  };
  for (const Case& c : cases) EXPECT_EQ(Dir(envOf(c.env)), c.dir);
  // Path tidies the slashes that Dir leaves alone: "/c//d/" ends up as "/c/d/config.json". A
  // relative directory stays relative.
  EXPECT_EQ(Path(envOf({{"HARLUNE_CONFIG_DIR", "/c//d/"}})), "/c/d/config.json");
  EXPECT_EQ(Path(envOf({{"XDG_CONFIG_HOME", "rel"}})), "rel/harlune/config.json");
}

TEST(Save, WritesExactBytesInFieldOrder) {
  TempDir tmp;
  const std::string p = tmp.file("cfg/config.json");
  File f;
  f.Dialect = "openai";
  f.Providers = {"http://a:1", "http://b<&>"};
  f.AppURL = "https://app";
  f.Endpoint = "slug";
  f.Server = "https://srv";
  f.Name = "n\"1";
  f.MachineID = "id";
  f.Token = "tok";
  ASSERT_FALSE(Save(p, f));
  EXPECT_EQ(tmp.read("cfg/config.json"),
            "{\n"
            "  \"token\": \"tok\",\n"
            "  \"machineId\": \"id\",\n"
            "  \"name\": \"n\\\"1\",\n"
            "  \"server\": \"https://srv\",\n"
            "  \"endpoint\": \"slug\",\n"
            "  \"appUrl\": \"https://app\",\n"
            "  \"providers\": [\n"
            "    \"http://a:1\",\n"
            "    \"http://b\\u003c\\u0026\\u003e\"\n"
            "  ],\n"
            "  \"dialect\": \"openai\"\n"
            "}");
  // Both modes are for the owner only. The cfg directory did not exist before, so Save also made
  // it with its own mode.
  EXPECT_EQ(test::file_mode(p), 0600u);
  EXPECT_EQ(test::file_mode(tmp.file("cfg")), 0700u);

  // Reading the file back must give an equal File, so the escapes above have to be undone by Load.
  auto back = Load(p);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, f);
}

TEST(Save, EmptyFileIsBraces) {
  TempDir tmp;
  // Empty fields are left out altogether, so a default File has no keys to write.
  ASSERT_FALSE(Save(tmp.file("config.json"), File{}));
  EXPECT_EQ(tmp.read("config.json"), "{}");
  File onlyToken;
  onlyToken.Token = "t";
  // Saving again to the same path replaces the earlier "{}" completely.
  ASSERT_FALSE(Save(tmp.file("config.json"), onlyToken));
  EXPECT_EQ(tmp.read("config.json"), "{\n  \"token\": \"t\"\n}");
}

TEST(Save, FailuresLeaveOldFileAndNoTemporaryFile) {
  TempDir tmp;
  File f;
  f.Token = "new";

  // The directory cannot be made: a regular file stands in the path.
  tmp.write("plain", "keep");
  // The message names the part of the path that stands in the way, not the directory that was
  // asked for.
  Error err = Save(tmp.file("plain/sub/config.json"), f);
  EXPECT_EQ(err.message(), "mkdir " + tmp.file("plain") + ": not a directory");
  EXPECT_EQ(tmp.read("plain"), "keep");

  // The rename fails: the target is a directory. The old content stays and
  // the temporary file is gone.
  tmp.write("d/config.json/inside", "old");
  // A directory that is not empty cannot be replaced by renaming a file over it, so this fails
  // only at the last step, after the temporary file has been written next to the target.
  err = Save(tmp.file("d/config.json"), f);
  ASSERT_TRUE(err);
  // Only the fixed start of the temporary name is compared.
  EXPECT_TRUE(err.message().starts_with("rename " + tmp.file("d/.config-"))) << err.message();
  EXPECT_EQ(tmp.list("d"), std::vector<std::string>{"config.json"});
  EXPECT_EQ(tmp.read("d/config.json/inside"), "old");
}

TEST(Load, MissingFileIsEmpty) {
  TempDir tmp;
  // The first path lacks its directory as well, the second only the file. Both count as an empty
  // configuration and not as an error.
  for (std::string p : {tmp.file("none/config.json"), tmp.file("config.json")}) {
    auto f = Load(p);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_EQ(*f, File{});
  }
  // A path through a regular file does not exist either.
  tmp.write("plain", "x");
  auto f = Load(tmp.file("plain/config.json"));
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(*f, File{});
}

TEST(Load, ReadsAnyCaseAndIgnoresUnknownKeys) {
  TempDir tmp;
  tmp.write("config.json",
            R"({"TOKEN":"t","MachineID":"m","name":"n","Server":"https://s","endpoint":"e","APPURL":"https://a",)"
            R"("providers":["p1",null,"p2"],"dialect":"Gemini","extra":{"x":[1,2]},"token2":5,"server":null,)"
            R"("Name":"n2"})");
  // The order of the keys matters here. The null for server comes after a real value and must not
  // clear it, and the second spelling of name comes later and wins. A null inside providers keeps
  // its place as an empty string, and token2 may hold a number because unknown keys are not
  // checked for type.
  auto f = Load(tmp.file("config.json"));
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->Token, "t");
  EXPECT_EQ(f->MachineID, "m");
  EXPECT_EQ(f->Name, "n2") << "a later spelling of a key overrides an earlier one";
  EXPECT_EQ(f->Server, "https://s") << "null leaves a field as it is";
  EXPECT_EQ(f->Endpoint, "e");
  EXPECT_EQ(f->AppURL, "https://a");
  EXPECT_EQ(f->Providers, (std::vector<std::string>{"p1", "", "p2"}));
  EXPECT_EQ(f->Dialect, "Gemini") << "the file's value is stored as written";
}

TEST(Load, BadContentNamesPathAndCause) {
  TempDir tmp;
  const std::string p = tmp.file("config.json");
  struct Case {
    std::string content, cause;
  };
  // A wrong type is reported with the key it was meant for. A bad list element gets its own
  // wording, so it can be told from a providers value that is no list at all.
  const Case cases[] = {
      {R"({"token": 5})", R"(json: cannot read number into "token" (want string))"},
      {R"({"machineId": true})", R"(json: cannot read bool into "machineId" (want string))"},
      {R"({"providers": "http://x"})", R"(json: cannot read string into "providers" (want array of strings))"},
      {R"({"providers": ["a", 1]})", R"(json: cannot read number into "providers" element (want string))"},
      {R"({"name": {}})", R"(json: cannot read object into "name" (want string))"},
      {R"(["x"])", "json: cannot read array into the configuration (want object)"},
      {R"("text")", "json: cannot read string into the configuration (want object)"},
  };
  for (const Case& c : cases) {
    tmp.write("config.json", c.content);
    auto f = Load(p);
    ASSERT_FALSE(f.has_value()) << c.content;
    EXPECT_EQ(f.error().message(), "parse " + p + ": " + c.cause);
  }
  // Syntax errors carry the reader's words.
  for (std::string broken : {"", "{", "{\"token\":}", "not json", "{} {}"}) {
    // An empty file is a syntax error, unlike a missing one, and so is a second value after a
    // complete object.
    tmp.write("config.json", broken);
    auto f = Load(p);
    ASSERT_FALSE(f.has_value()) << broken;
    EXPECT_TRUE(f.error().message().starts_with("parse " + p + ": ")) << f.error().message();
    // Some cause must follow the prefix. Its wording is left open.
    EXPECT_GT(f.error().message().size(), ("parse " + p + ": ").size()) << broken;
  }
}

TEST(Load, UnreadableFileReturnsSystemError) {
  TempDir tmp;
  // A directory in place of the file makes the read fail. That must be reported, since only a path
  // that does not exist counts as empty.
  ASSERT_EQ(::mkdir(tmp.file("config.json").c_str(), 0700), 0);
  auto f = Load(tmp.file("config.json"));
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "read " + tmp.file("config.json") + ": is a directory");
}

TEST(Load, MigratesServerURLFromEndpoint) {
  TempDir tmp;
  // A URL in endpoint moves to server, and endpoint is left empty.
  tmp.write("a.json", R"({"endpoint":"https://old.example"})");
  auto a = Load(tmp.file("a.json"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Server, "https://old.example");
  EXPECT_EQ(a->Endpoint, "");

  // A server already in the file wins. The old URL is still taken out of endpoint, so it cannot be
  // mistaken for a slug.
  tmp.write("b.json", R"({"server":"https://new.example","endpoint":"wss://old.example"})");
  auto b = Load(tmp.file("b.json"));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Server, "https://new.example");
  EXPECT_EQ(b->Endpoint, "");

  tmp.write("c.json", R"({"endpoint":"my-slug"})");
  auto c = Load(tmp.file("c.json"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Endpoint, "my-slug");
  EXPECT_EQ(tmp.read("a.json"), R"({"endpoint":"https://old.example"})") << "Load never writes";
}

TEST(EnsureMachineID, SavesMigratedFileOnceOnly) {
  TempDir tmp;
  const std::string p = tmp.file("config.json");
  tmp.write("config.json", R"({"endpoint":"https://old.example"})");
  auto loaded = Load(p);
  ASSERT_TRUE(loaded.has_value());
  File f = *loaded;
  // The file had no id, so one is made and the whole File is saved. This is also the moment when
  // the migrated server reaches the disk.
  ASSERT_FALSE(EnsureMachineID(p, f));
  ASSERT_EQ(f.MachineID.size(), 36u);
  EXPECT_EQ(tmp.read("config.json"),
            "{\n  \"machineId\": \"" + f.MachineID + "\",\n  \"server\": \"https://old.example\"\n}");

  // An existing id is kept and nothing is written.
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  File again = f;
  ASSERT_FALSE(EnsureMachineID(p, again));
  EXPECT_EQ(again, f);
  EXPECT_EQ(test::file_mode(p), 0644u);
}

TEST(EnsureMachineID, KeepsNewIdWhenSaveFails) {
  TempDir tmp;
  tmp.write("plain", "x");
  File f;
  // The id is set even though it could not be stored, so the caller has one to use along with the
  // error.
  Error err = EnsureMachineID(tmp.file("plain/config.json"), f);
  EXPECT_EQ(err.message(), "mkdir " + tmp.file("plain") + ": not a directory");
  EXPECT_EQ(f.MachineID.size(), 36u);
}

TEST(NewUUID, Version4TextForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewUUID();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t k = 0; k < id.size(); ++k) {
      // The text form has groups of 8, 4, 4, 4 and 12 digits, which puts the hyphens at 8, 13, 18
      // and 23 and makes 36 characters.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-') << id;
      } else {
        ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    // The third group starts with the version digit. The fourth starts with the variant, whose top
    // two bits are 1 and 0, which leaves 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 200 means that no id came up twice.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace harlune::config
