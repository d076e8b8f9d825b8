/*
 * Checks two launcher decisions from outside: how platform::splitExec turns a desktop entry's Exec
 * string into an argument list, and which names platform::launchApplication refuses. Both tests
 * are plain tables whose rows name their input when they fail.
 */
#include "platform/app_launcher.h"
#include "platform/linux/linux_backends.h"

#include <gtest/gtest.h>

TEST(DesktopEntryExec, SplitsArgumentsWithoutAShell) {
  const struct {
    const char* exec;
    // nullopt means the whole string is rejected: an unclosed quote, an unknown escape, or no
    // program left once field codes such as %U are dropped. An empty list would not compare equal
    // to it.
    std::optional<QStringList> want;
  } cases[] = {
      {"gedit %U", QStringList{"gedit"}},
      {"/usr/bin/app --new-window \"two words\" %f", QStringList{"/usr/bin/app", "--new-window", "two words"}},
      {R"(sh -c "echo \"\$HOME\" \\ done")", QStringList{"sh", "-c", R"(echo "$HOME" \ done)"}},
      {"app 100%%", QStringList{"app", "100%"}},
      {"app \"50%% off\" \"%%%%\"", QStringList{"app", "50% off", "%%"}},
      {"app ; rm -rf /", QStringList{"app", ";", "rm", "-rf", "/"}},  // words, never a command line
      {"app \"unterminated", std::nullopt},
      {"app \"bad \\q escape\"", std::nullopt},
      {"%U", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::splitExec(c.exec), c.want) << c.exec;
}

TEST(DesktopEntryLaunch, NamesThatCouldBePathsOrOptionsAreRefused) {
  for (const char* name : {"-e", "--help", "../bin/sh", "/usr/bin/xterm", ""}) {
    EXPECT_EQ(platform::launchApplication(name), platform::LaunchResult::refused) << name;
  }
}
