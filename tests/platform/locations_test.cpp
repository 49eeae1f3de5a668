/*
 * Checks how an Info turns its OS name, home folder and root into paths: the data, install and
 * config folders, the hosts file, and the lists of shell, credential, editor and project files
 * that exist. MakeInfo fills those fields by hand, so the Windows and macOS rules run on a Linux
 * host. The Locations tests first create an EnvGuard, because the location variables override the
 * computed paths, and the list tests then build real files and folders in a temp tree. The Info
 * tests at the end cover the display name and what New reads from the host.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "platform/platform.h"
#include "support/fake_runner.h"

namespace rookhollow::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace fs = base::fs;

// Clears the location variables for a test and restores them afterwards.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* k : kVars) {
      const char* v = std::getenv(k);
      // Copies the text before unsetenv, since the pointer from getenv may not outlive the change.
      // nullopt records "was not set", which is different from set but empty.
      saved_[k] = v ? std::optional<std::string>(v) : std::nullopt;
      unsetenv(k);
    }
  }
  // A variable that was absent before the test is removed again, even if the test gave it a value
  // through Set.
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }
  // Only names in kVars are put back by the destructor; setting another name here would leak into
  // later tests.
  void Set(const char* k, const std::string& v) { setenv(k, v.c_str(), 1); }

 private:
  // A new environment variable that influences a location must be added here, or the caller's own
  // environment can change the test results.
  static constexpr const char* kVars[] = {"ROOKHOLLOW_HOME", "ROOKHOLLOW_INSTALL_DIR",
                                          "LOCALAPPDATA", "APPDATA", "SystemRoot"};
  std::map<std::string, std::optional<std::string>> saved_;
};

// Runs the test inside a temp working directory (for relative and Windows-named paths).
class InTempDir {
 public:
  InTempDir() {
    char buf[4096];
    // tmp_ is declared before old_ and so already exists here. If the current folder can't be
    // read, the destructor goes back to "/".
    old_ = getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(chdir(tmp_.path().c_str()), 0);
  }
  // The destructor body runs before the members are destroyed, so the process has left the temp
  // folder by the time tmp_ goes away.
  ~InTempDir() { EXPECT_EQ(chdir(old_.c_str()), 0); }
  const std::string& path() const { return tmp_.path(); }

 private:
  fs::TempDir tmp_;
  std::string old_;
};

// root and euid keep their defaults, and tests that need them set them afterwards. The fake runner
// has no replies yet, so a command asked of it acts like a missing program.
Info MakeInfo(std::string os, std::string home) {
  Info i;
  i.OS = std::move(os);
  i.Home = std::move(home);
  i.Arch = "amd64";
  i.runner = std::make_shared<testing::FakeRunner>();
  return i;
}

// ASSERT in a helper leaves the helper, not the calling test: the test is marked failed but
// carries on with its next line.
void Mkdir(const std::string& p) { ASSERT_TRUE(fs::MkdirAll(p)) << p; }
void Touch(const std::string& p) { ASSERT_TRUE(fs::WriteFile(p, "x")) << p; }

TEST(Locations, DataDirOrder) {
  EnvGuard env;
  fs::TempDir home;
  fs::TempDir root;
  std::string unit = root.path() + "/etc/systemd/system/rookhollow-guard.service";
  Info i = MakeInfo("linux", home.path());
  i.root = root.path();
  i.euid = 1000;

  // Neither folder: the new name, although it is missing.
  EXPECT_EQ(i.DataDir(), home.path() + "/.rookhollow");
  // A regular file does not count.
  Touch(home.path() + "/.rookhollow");
  // .rookhollow is a plain file at this point, so the .cindervale folder is chosen. Once both are
  // folders, .rookhollow comes first.
  Mkdir(home.path() + "/.cindervale");
  EXPECT_EQ(i.DataDir(), home.path() + "/.cindervale");
  ASSERT_TRUE(fs::Remove(home.path() + "/.rookhollow"));
  Mkdir(home.path() + "/.rookhollow");
  EXPECT_EQ(i.DataDir(), home.path() + "/.rookhollow");

  // The system directory only for root with the unit file present (not a folder).
  Mkdir(unit);
  // User id 0 alone is not enough: the unit path is a folder here, so the home location still
  // applies.
  i.euid = 0;
  EXPECT_FALSE(i.SystemInstalled());
  EXPECT_EQ(i.DataDir(), home.path() + "/.rookhollow");
  ASSERT_TRUE(fs::Remove(unit));
  Touch(unit);
  EXPECT_TRUE(i.SystemInstalled());
  EXPECT_EQ(i.DataDir(), root.path() + "/var/lib/rookhollow");
  i.euid = 1000;
  EXPECT_EQ(i.DataDir(), home.path() + "/.rookhollow");
  // User id 0 and the unit file are both in place again, so from here the OS name alone turns the
  // system directory off.
  i.euid = 0;
  i.OS = "windows";
  EXPECT_FALSE(i.SystemInstalled());
  i.OS = "darwin";
  EXPECT_EQ(i.DataDir(), home.path() + "/.rookhollow");

  // The variable wins, as it stands; empty counts as unset.
  env.Set("ROOKHOLLOW_HOME", "");
  EXPECT_EQ(i.DataDir(), home.path() + "/.rookhollow");
  // Cleaning would turn this value into "data"; the expected result keeps the ".." and the
  // trailing slash.
  env.Set("ROOKHOLLOW_HOME", "rel/../data/");
  EXPECT_EQ(i.DataDir(), "rel/../data/");
}

TEST(Locations, SingleLocationsByOS) {
  EnvGuard env;
  // One row holds the inputs, os and home, followed by the expected results in the order the loop
  // checks them.
  struct Case {
    std::string os, home, install, local_app, app, share, config, hosts;
  };
  // All location variables are unset here, so these are the fallbacks built from the home folder.
  // LocalAppData and AppData give an answer on every OS in the table, joined with that system's
  // separator. The freebsd row shows that an OS without rules of its own gets the Linux layout.
  const Case cases[] = {
      {"linux", "/home/u", "/home/u/.local/share/rookhollow", "/home/u/AppData/Local",
       "/home/u/AppData/Roaming", "/home/u/.local/share", "/home/u/.config", "/etc/hosts"},
      {"darwin", "/Users/u", "/Users/u/Library/Application Support/Rookhollow",
       "/Users/u/AppData/Local", "/Users/u/AppData/Roaming", "/Users/u/Library/Application Support",
       "/Users/u/.config", "/etc/hosts"},
      {"windows", "C:\\Users\\u", "C:\\Users\\u\\AppData\\Local\\Programs\\Rookhollow",
       "C:\\Users\\u\\AppData\\Local", "C:\\Users\\u\\AppData\\Roaming",
       "C:\\Users\\u\\AppData\\Local", "C:\\Users\\u\\AppData\\Roaming",
       "C:\\Windows\\System32\\drivers\\etc\\hosts"},
      // Windows joining cleans forward slashes and doubled separators too.
      {"windows", "C:/Users//u/", "C:\\Users\\u\\AppData\\Local\\Programs\\Rookhollow",
       "C:\\Users\\u\\AppData\\Local", "C:\\Users\\u\\AppData\\Roaming",
       "C:\\Users\\u\\AppData\\Local", "C:\\Users\\u\\AppData\\Roaming",
       "C:\\Windows\\System32\\drivers\\etc\\hosts"},
      {"freebsd", "/home/u", "/home/u/.local/share/rookhollow", "/home/u/AppData/Local",
       "/home/u/AppData/Roaming", "/home/u/.local/share", "/home/u/.config", "/etc/hosts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os + " " + c.home);
    Info i = MakeInfo(c.os, c.home);
    EXPECT_EQ(i.InstallDir(), c.install);
    EXPECT_EQ(i.LocalAppData(), c.local_app);
    EXPECT_EQ(i.AppData(), c.app);
    EXPECT_EQ(i.LocalShare(), c.share);
    EXPECT_EQ(i.ConfigDir(), c.config);
    EXPECT_EQ(i.HostsFile(), c.hosts);
    // The expected value comes from Join itself, so this checks the choice of folder name and not
    // the joining rules.
    EXPECT_EQ(i.DataDir(), i.Join({c.home, ".rookhollow"}));
  }

  // w is built before the variables are set and still returns their values, so they are read on
  // each call and not stored in the Info.
  Info w = MakeInfo("windows", "C:\\Users\\u");
  env.Set("LOCALAPPDATA", "D:\\Local");
  env.Set("APPDATA", "D:\\Roaming");
  env.Set("SystemRoot", "E:\\Win");
  env.Set("ROOKHOLLOW_INSTALL_DIR", "rel\\install");
  EXPECT_EQ(w.LocalAppData(), "D:\\Local");
  EXPECT_EQ(w.AppData(), "D:\\Roaming");
  EXPECT_EQ(w.LocalShare(), "D:\\Local");
  EXPECT_EQ(w.ConfigDir(), "D:\\Roaming");
  EXPECT_EQ(w.HostsFile(), "E:\\Win\\System32\\drivers\\etc\\hosts");
  EXPECT_EQ(w.InstallDir(), "rel\\install");
  EXPECT_EQ(w.ExeName(), "rookhollow.exe");
  EXPECT_TRUE(w.IsWindows());
  EXPECT_FALSE(w.IsLinux() || w.IsMac());
  EXPECT_EQ(MakeInfo("darwin", "/u").ExeName(), "rookhollow");

  // A test root moves the fixed system paths.
  Info l = MakeInfo("linux", "/home/u");
  // Only the front of the path changes: "/etc/hosts" becomes "/tmp/fake-root/etc/hosts".
  l.root = "/tmp/fake-root";
  EXPECT_EQ(l.HostsFile(), "/tmp/fake-root/etc/hosts");
}

TEST(Locations, EmptyHomeGivesRelativeNames) {
  EnvGuard env;
  // With an empty home the results have no leading slash and resolve against the working
  // directory, so the .bashrc written below must land in a temp folder and not wherever the test
  // was started.
  InTempDir cwd;
  Info i = MakeInfo("linux", "");
  EXPECT_EQ(i.DataDir(), ".rookhollow");
  EXPECT_EQ(i.InstallDir(), ".local/share/rookhollow");
  Touch(".bashrc");
  EXPECT_THAT(i.ShellRCFiles(), ElementsAre(".bashrc"));
  EXPECT_EQ(MakeInfo("windows", "").ConfigDir(), "AppData\\Roaming");
}

TEST(Locations, ExistingFileLists) {
  EnvGuard env;
  fs::TempDir tmp;
  const std::string h = tmp.path();
  Info i = MakeInfo("linux", h);
  EXPECT_THAT(i.ShellRCFiles(), IsEmpty());
  EXPECT_THAT(i.CredentialFiles(), IsEmpty());
  EXPECT_THAT(i.EditorDirs(), IsEmpty());
  EXPECT_THAT(i.EditorSettings(), IsEmpty());

  // The files are created in a different order from the one expected below, which shows that the
  // order of the results does not depend on creation.
  for (auto f : {"/.zshenv", "/.bashrc", "/Documents/PowerShell/Microsoft.PowerShell_profile.ps1",
                 "/.config/fish/config.fish", "/.netrc", "/.npmrc", "/.aws/credentials",
                 "/.config/runtimedev-link/agent.env"}) {
    std::string p = h + f;
    Mkdir(p.substr(0, p.rfind('/')));
    Touch(p);
  }
  Mkdir(h + "/.config/hub");                                              // a folder is kept
  ASSERT_EQ(symlink("/nonexistent/target", (h + "/.zshrc").c_str()), 0);  // dangling: absent
  // A link to an existing file counts as present. Both .bashrc and .profile are expected although
  // they are the same file, so this list does not merge links the way CommonProjectDirs does.
  ASSERT_EQ(symlink((h + "/.bashrc").c_str(), (h + "/.profile").c_str()), 0);

  EXPECT_THAT(
      i.ShellRCFiles(),
      ElementsAre(h + "/.bashrc", h + "/.profile", h + "/.zshenv", h + "/.config/fish/config.fish",
                  h + "/Documents/PowerShell/Microsoft.PowerShell_profile.ps1"));
  EXPECT_THAT(i.CredentialFiles(),
              ElementsAre(h + "/.npmrc", h + "/.netrc", h + "/.config/hub", h + "/.aws/credentials",
                          h + "/.config/runtimedev-link/agent.env"));

  // .windsurf is created before .vscode but is expected after it.
  Mkdir(h + "/.windsurf/extensions");
  Mkdir(h + "/.vscode/extensions");
  Mkdir(h + "/.config/GitHub Desktop");
  Mkdir(h + "/.cursor");
  Touch(h + "/.cursor/extensions");  // not a folder
  EXPECT_THAT(i.EditorDirs(), ElementsAre(h + "/.vscode/extensions", h + "/.windsurf/extensions",
                                          h + "/.config/GitHub Desktop"));

  // The editor's own folder is enough: Code has no User folder and no settings.json, yet the path
  // where that file would be is returned.
  Mkdir(h + "/.config/Code");
  Mkdir(h + "/.config/Code - Insiders/User");
  Touch(h + "/.config/Cursor");  // a file is no editor folder
  EXPECT_EQ(i.EditorSettings(),
            (std::map<std::string, std::string>{
                {"VS Code", h + "/.config/Code/User/settings.json"},
                {"VS Code Insiders", h + "/.config/Code - Insiders/User/settings.json"}}));

  // macOS looks elsewhere for the same editors and applications.
  Info mac = MakeInfo("darwin", h);
  // The .config/Code folders made above are still there, but on macOS they do not count.
  EXPECT_THAT(mac.EditorSettings(), IsEmpty());
  Mkdir(h + "/Library/Application Support/VSCodium");
  Mkdir(h + "/Library/Application Support/discord");
  EXPECT_EQ(mac.EditorSettings(),
            (std::map<std::string, std::string>{
                {"VSCodium", h + "/Library/Application Support/VSCodium/User/settings.json"}}));
  // The dot folders in the home are shared with Linux, while "GitHub Desktop" under .config drops
  // out and discord under Application Support comes in.
  EXPECT_THAT(mac.EditorDirs(), ElementsAre(h + "/.vscode/extensions", h + "/.windsurf/extensions",
                                            h + "/Library/Application Support/discord"));
  // For freebsd just the dot folders remain; neither application folder is looked up.
  EXPECT_THAT(MakeInfo("freebsd", h).EditorDirs(),
              ElementsAre(h + "/.vscode/extensions", h + "/.windsurf/extensions"));
}

// On this Linux test host a Windows path such as "C:\Users\u\AppData\Roaming\Code" is one
// relative file name, so the lists can be checked in a temp working directory.
TEST(Locations, WindowsListsUseWindowsPaths) {
  EnvGuard env;
  InTempDir cwd;
  Info w = MakeInfo("windows", "C:\\Users\\u");
  Mkdir("C:\\Users\\u\\AppData\\Roaming\\Code");
  Mkdir("C:\\Users\\u\\AppData\\Local\\GitHubDesktop");
  Mkdir("C:\\Users\\u\\.vscode\\extensions");
  // No parent folders are needed: a backslash is an ordinary character in a Linux file name, so
  // the whole string names one file in the working directory.
  Touch("C:\\Users\\u\\.config\\gh\\hosts.yml");
  Touch("C:\\Users\\u\\_netrc");
  Touch("C:\\Users\\u\\Documents\\WindowsPowerShell\\Microsoft.PowerShell_profile.ps1");
  Mkdir("C:\\Users\\u\\source\\repos");
  Mkdir("C:\\Users\\u\\.rookhollow");

  EXPECT_EQ(w.EditorSettings(),
            (std::map<std::string, std::string>{
                {"VS Code", "C:\\Users\\u\\AppData\\Roaming\\Code\\User\\settings.json"}}));
  EXPECT_THAT(w.EditorDirs(), ElementsAre("C:\\Users\\u\\.vscode\\extensions",
                                          "C:\\Users\\u\\AppData\\Local\\GitHubDesktop"));
  EXPECT_THAT(w.CredentialFiles(),
              ElementsAre("C:\\Users\\u\\_netrc", "C:\\Users\\u\\.config\\gh\\hosts.yml"));
  EXPECT_THAT(
      w.ShellRCFiles(),
      ElementsAre("C:\\Users\\u\\Documents\\WindowsPowerShell\\Microsoft.PowerShell_profile.ps1"));
  EXPECT_THAT(w.CommonProjectDirs(), ElementsAre("C:\\Users\\u\\source\\repos"));
  EXPECT_EQ(w.DataDir(), "C:\\Users\\u\\.rookhollow");
  // Windows never uses the system data directory, even for user id 0.
  w.euid = 0;
  EXPECT_EQ(w.DataDir(), "C:\\Users\\u\\.rookhollow");
}

TEST(Locations, CommonProjectDirsKeepsTableOrderAndDropsDuplicates) {
  EnvGuard env;
  fs::TempDir tmp;
  const std::string h = tmp.path();
  Info i = MakeInfo("linux", h);
  EXPECT_THAT(i.CommonProjectDirs(), IsEmpty());
  // "Dev" and "other" exist but are not expected in the result, and "work" is created before
  // "projects" yet listed after it.
  for (auto d : {"Desktop", "work", "projects", "Dev", "dev", "Documents/GitHub", "other"}) {
    Mkdir(h + "/" + d);
  }
  Touch(h + "/src");                                                        // a file: skipped
  // A folder that is also reachable through a link is expected once, under its own name: projects
  // and not code, work and not repos.
  ASSERT_EQ(symlink((h + "/projects").c_str(), (h + "/code").c_str()), 0);  // same folder
  ASSERT_EQ(symlink((h + "/work").c_str(), (h + "/repos").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", (h + "/git").c_str()), 0);  // dangling: skipped
  EXPECT_THAT(i.CommonProjectDirs(), ElementsAre(h + "/projects", h + "/dev", h + "/work",
                                                 h + "/Documents/GitHub", h + "/Desktop"));
}

TEST(Info, DisplayName) {
  auto runner = std::make_shared<testing::FakeRunner>();
  Info mac = MakeInfo("darwin", "/u");
  mac.runner = runner;
  // When the version command fails, the name falls back to the plain OS value.
  EXPECT_EQ(mac.DisplayName(), "darwin");  // sw_vers missing
  runner->On("sw_vers", {"-productVersion"}, testing::FakeRunner::Ok("14.5\n"));
  EXPECT_EQ(mac.DisplayName(), "macOS 14.5");

  Info win = MakeInfo("windows", "C:\\u");
  win.runner = runner;
  EXPECT_EQ(win.DisplayName(), "windows");
  runner->On("powershell", {},
             testing::FakeRunner::Ok(
                 "{\"Caption\":\"Microsoft Windows 11 Pro \",\"Version\":\"10.0.22631\"}\r\n"));
  // There are two spaces because the caption keeps its own trailing space and another one
  // separates it from the version.
  EXPECT_EQ(win.DisplayName(), "Microsoft Windows 11 Pro  10.0.22631");
  // This later reply takes the place of the earlier one for the same command. Output that can't be
  // parsed gives the same fallback as a missing program.
  runner->On("powershell", {}, testing::FakeRunner::Ok("not json"));
  EXPECT_EQ(win.DisplayName(), "windows");

  // The kind of text after "Linux " depends on the host, so just the start is compared.
  EXPECT_THAT(MakeInfo("linux", "/u").DisplayName(), StartsWith("Linux "));
  EXPECT_THAT(New().DisplayName(), StartsWith("Linux "));
}

TEST(Info, NewReadsTheHost) {
  Info i = New();
  EXPECT_EQ(i.OS, "linux");
  EXPECT_FALSE(i.Arch.empty());
#if defined(__x86_64__)
  EXPECT_EQ(i.Arch, "amd64");
#endif
  const char* home = std::getenv("HOME");
  if (home && *home) {
    EXPECT_EQ(i.Home, home);
  }
  // gethostname need not end a cut name with a NUL; the zeroed buffer and the size less one
  // guarantee it.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(i.Hostname, host);
  // New leaves both pointers null, and such an Info works on the real system: the process tests
  // run real commands through it.
  EXPECT_EQ(i.runner, nullptr);
  EXPECT_EQ(i.host, nullptr);
}

}  // namespace
}  // namespace rookhollow::platform
