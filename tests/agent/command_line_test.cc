/*
 * Checks how argument lists become options, what the usage text mentions and where the default
 * configuration path points. No agent is started: the parser gets plain vectors of strings,
 * without the program name, plus the default path, and returns either the options or an error.
 * Results are checked with ok() before their fields are read wherever the form under test is not
 * trivial.
 */
#include "agent/command_line.h"

#include <gtest/gtest.h>

namespace k3::agent {
namespace {

// Each row gives the arguments and then the expected config, data, version and upload. "def" in
// the config column means the default was kept, which differs from "-c=", where an empty value
// replaces it.
TEST(CommandLineTest, OptionForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config, data;
    bool version, upload;
  } cases[] = {
      {{}, "def", "", false, false},
      {{"-c", "a.json"}, "a.json", "", false, false},
      {{"--c=b.json"}, "b.json", "", false, false},
      {{"-c=", "-v"}, "", "", true, false},
      {{"-v", "-c", "x"}, "x", "", true, false},
      {{"--u", "-d", "{\"a\":1}"}, "def", "{\"a\":1}", false, true},
      {{"-u=false", "-v=true"}, "def", "", true, false},
      {{"-v", "stop", "-c", "x"}, "def", "", true, false},  // stops at the first non-option
      {{"--", "-v"}, "def", "", false, false},
      {{"-", "-v"}, "def", "", false, false},
      {{"-c", "-v"}, "-v", "", false, false},  // a text option takes the next argument as is
  };
  for (const auto& c : cases) {
    auto r = ParseCommandLine(c.args, "def");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->config, c.config);
    EXPECT_EQ(r->data, c.data);
    EXPECT_EQ(r->version, c.version);
    EXPECT_EQ(r->upload, c.upload);
  }
}

TEST(CommandLineTest, OperatorModes) {
  auto once = ParseCommandLine({"-once", "--json=true", "-c", "x"}, "d");
  ASSERT_TRUE(once.ok()) << once.error();
  EXPECT_TRUE(once->once && once->json && !once->check);
  EXPECT_EQ(once->config, "x");
  auto check = ParseCommandLine({"--check"}, "d");
  ASSERT_TRUE(check.ok()) << check.error();
  EXPECT_TRUE(check->check && !check->once);
  // A switch may carry a value, but it has to read as true or false.
  EXPECT_FALSE(ParseCommandLine({"-once=maybe"}, "d").ok());
  std::string usage = Usage("agent", "d");
  for (const char* t : {"  -check\n", "  -once\n", "  -json\n"}) {
    EXPECT_NE(usage.find(t), std::string::npos) << t;
  }
}

TEST(CommandLineTest, StatusSwitch) {
  auto r = ParseCommandLine({"-status", "-c", "a.json"}, "def");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->status);
  EXPECT_EQ(r->config, "a.json");
  EXPECT_FALSE(r->version || r->upload);
  EXPECT_FALSE(ParseCommandLine({"--status=false"}, "def")->status);
  EXPECT_FALSE(ParseCommandLine({}, "def")->status);
  // Option names must be given in full; a unique beginning is not accepted as a short form.
  EXPECT_FALSE(ParseCommandLine({"-stat"}, "def").ok());
  EXPECT_NE(Usage("agent", "d").find("ask the running agent"), std::string::npos);
}

TEST(CommandLineTest, HelpAndErrors) {
  EXPECT_TRUE(ParseCommandLine({"-h"}, "d")->help);
  EXPECT_TRUE(ParseCommandLine({"--help"}, "d")->help);
  // In order: two unknown names, a text option without its argument, a switch with a bad value,
  // three dashes, and an empty name before the equals sign.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"-x"}, {"--config", "a"}, {"-c"}, {"-v=maybe"}, {"---v"},
        {"-=v"}}) {
    EXPECT_FALSE(ParseCommandLine(bad, "d").ok()) << bad[0];
  }
  std::string usage = Usage("agent", "/opt/a/etc/cfg.json");
  for (const char* t : {"configuration file, json format", "show version", "upload data",
                        "post data", "/opt/a/etc/cfg.json"}) {
    EXPECT_NE(usage.find(t), std::string::npos) << t;
  }
}

// The last two parts of the path, the executable and its directory, give way to etc/cfg.json. A
// relative path is first placed under the working directory given as second argument, and
// "../x/bin/agent" from /srv/a thus leads to /srv/x.
TEST(DefaultConfigPathTest, ParentOfTheExecutablesDirectory) {
  EXPECT_EQ(DefaultConfigPath("/opt/agent/bin/agent", "/x"), "/opt/agent/etc/cfg.json");
  EXPECT_EQ(DefaultConfigPath("bin/agent", "/srv/a"), "/srv/a/etc/cfg.json");
  // A bare name has no directory part to climb out of, so the result stays under the working
  // directory itself.
  EXPECT_EQ(DefaultConfigPath("agent", "/srv/a"), "/srv/a/etc/cfg.json");
  EXPECT_EQ(DefaultConfigPath("./bin//agent", "/srv/a/"), "/srv/a/etc/cfg.json");
  EXPECT_EQ(DefaultConfigPath("../x/bin/agent", "/srv/a"), "/srv/x/etc/cfg.json");
  EXPECT_EQ(DefaultConfigPath("bin/agent", ""), "etc/cfg.json");
  EXPECT_EQ(CleanPath("a/./b/../c//"), "a/c");
  // The root has no parent, so a leading ".." there is dropped.
  EXPECT_EQ(CleanPath("/../a"), "/a");
  EXPECT_EQ(DirName("/agent"), "/");
}

}  // namespace
}  // namespace k3::agent
