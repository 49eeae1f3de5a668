// The host artefact checks: RAT footprint, shell start-up files, editor scripts and the global
// npm installation, hosts file, portable runtimes and credential files; and how ScanAll runs
// them.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/sha256.h"
#include "helpers/helpers.h"
#include "helpers/readlog.h"
#include "scan/host_fixture.h"

namespace rookhollow::scan::hosttest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr size_t kMiB = 1 << 20;

std::string Sized(size_t n, std::string_view word = "") {
  return std::string(n - word.size(), 'a') + std::string(word);
}

class ArtefactTest : public HostTest {
 protected:
  // A global npm folder under `prefix` configured through NPM_CONFIG_PREFIX.
  std::string NpmRoot() {
    env_.Set("NPM_CONFIG_PREFIX", base_ + "/npm-prefix");
    return Mkdir(base_ + "/npm-prefix/lib/node_modules");
  }
};

TEST_F(ArtefactTest, RATFootprint) {
  const std::string share_dir = Mkdir(H(".local/share/zq-rat-dir"));
  for (std::string n : {"e.js", "b.js", "a.js", "d.js", "c.js", "x.py", "notes.txt"}) {
    Write(share_dir + "/" + n, "x");
  }
  Mkdir(H(".config/zq-rat-dir"));
  Write(H("zq[x]*dir/p.js"), "x");  // a name that is itself a glob pattern
  Write(H("zq-rat.bat"), "echo " + std::string(300, 'b'));
  Mkdir(H(".local/share/zq-rat.bat"));  // a folder of that name is no RAT file
  Write(H(".config/runtimedev-link/agent.env"), "C2_URL=http://c2.test/x\n");
  std::string log(600, 'o');
  log += std::string(400, 'n');
  Write(H("runtimedev-link.log"), log);
  env_.Set("ZQ_RAT_ENV_A", "value-a");
  env_.Set("ZQ_RAT_ENV_B", "");

  auto list = Sys().CheckRAT();
  EXPECT_EQ(out_.str(), "  > Checking for RAT footprint\n");
  EXPECT_THAT(Titles(list), ElementsAre("RAT directory: " + share_dir,
                                        "RAT directory: " + H(".config/zq-rat-dir"),
                                        "RAT directory: " + H("zq[x]*dir"), "RAT file: zq-rat.bat",
                                        "RAT config with C2 URL", "RAT log file (proves it ran)",
                                        "RAT environment variable set: ZQ_RAT_ENV_A"));
  for (const auto& f : list) EXPECT_EQ(f->Category, "rat_footprint");

  EXPECT_EQ(list[0]->Severity, Severity::kCritical);
  EXPECT_EQ(list[0]->Path, share_dir);
  EXPECT_EQ(list[0]->Details,
            "Contains: a.js, b.js, c.js, x.py\nDisguised as an updater; polls C2 for shell "
            "commands and exfiltrates files.");
  EXPECT_EQ(list[0]->Remediation, "rm -rf \"" + share_dir + "\"");
  EXPECT_TRUE(list[0]->Meta.Quarantine);
  EXPECT_THAT(list[0]->Meta.Evidence,
              ElementsAre("directory name zq-rat-dir is the runtimedev-link RAT"));
  EXPECT_EQ(list[1]->Details.substr(0, 36), "Contains: (no scripts at top level)\n");
  EXPECT_EQ(list[2]->Details.substr(0, 15), "Contains: p.js\n");

  EXPECT_EQ(list[3]->Path, H("zq-rat.bat"));
  EXPECT_EQ(list[3]->Details, ("echo " + std::string(300, 'b')).substr(0, 200));
  EXPECT_EQ(list[3]->Remediation, "rm \"" + H("zq-rat.bat") + "\"");
  EXPECT_THAT(list[3]->Meta.Evidence, ElementsAre("file name zq-rat.bat belongs to the RAT"));

  EXPECT_EQ(list[4]->Path, H(".config/runtimedev-link/agent.env"));
  EXPECT_EQ(list[4]->Details, "C2_URL=http://c2.test/x\n");
  EXPECT_EQ(list[4]->Remediation, "rm -rf \"" + H(".config/runtimedev-link") + "\"");
  EXPECT_TRUE(list[4]->Meta.Quarantine);

  EXPECT_EQ(list[5]->Severity, Severity::kHigh);
  EXPECT_EQ(list[5]->Details, std::string(400, 'n'));
  EXPECT_EQ(list[5]->Remediation, "Review then rm \"" + H("runtimedev-link.log") + "\"");
  EXPECT_EQ(list[5]->Meta, findings::Meta{});

  EXPECT_EQ(list[6]->Path, "");
  EXPECT_EQ(list[6]->Details, "value-a");
  EXPECT_EQ(list[6]->Remediation,
            "Find where it is exported (shell rc, systemd unit, agent.env) and remove it.");
}

TEST_F(ArtefactTest, RATLogSizes) {
  struct Case {
    size_t size;
    bool reported;
  };
  for (auto [size, reported] : {Case{0, false}, Case{5 * kMiB, true}, Case{5 * kMiB + 1, false}}) {
    Write(H("runtimedev-link.log"), std::string(size, 'l'));
    EXPECT_EQ(Sys().CheckRAT().size(), reported ? 1u : 0u) << size;
  }
  // 400 bytes back from the end lands inside a three-byte character.
  Write(H("runtimedev-link.log"), "\xE2\x82\xAC" + std::string(399, 'z'));
  auto list = Sys().CheckRAT();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->Details, std::string(399, 'z'));  // never a cut character
}

TEST_F(ArtefactTest, RATWindowsProgramData) {
  UseWindows();
  WinDir("pd\\zq-rat-dir");
  Write(base_ + "/win/pd\\zq-rat-dir/w.js", "x");
  auto list = Sys().CheckRAT();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->Path, "pd\\zq-rat-dir");
  EXPECT_EQ(list[0]->Remediation, "rm -rf \"pd\\zq-rat-dir\"");
  EXPECT_EQ(list[0]->Details.substr(0, 15), "Contains: w.js\n");
}

TEST_F(ArtefactTest, ShellStartupFiles) {
  Write(H(".bashrc"), "echo hi\nzq-second; zq-shell-b77\n");
  Write(H(".zshrc"), "export PATH=/usr/bin\n");
  Write(H(".profile"), "zq-shell-a" + std::string(200, '1') + "\n");
  Write(H(".zprofile"), Sized(5 * kMiB + 1, "zq-second"));
  Write(H(".zshenv"), Sized(5 * kMiB, "zq-second"));
  auto list = Sys().CheckShellRC();
  EXPECT_THAT(Titles(list), ElementsAre("Suspicious code in .bashrc", "Suspicious code in .profile",
                                        "Suspicious code in .zshenv"));
  EXPECT_EQ(list[0]->Severity, Severity::kHigh);
  EXPECT_EQ(list[0]->Category, "shell_injection");
  EXPECT_EQ(list[0]->Path, H(".bashrc"));
  EXPECT_EQ(list[0]->Details, "zq-shell-b77");  // first expression in list order wins
  EXPECT_EQ(list[0]->Remediation, "Edit " + H(".bashrc") + "; remove anything you didn't add.");
  EXPECT_EQ(list[1]->Details, "zq-shell-a" + std::string(110, '1'));
}

TEST_F(ArtefactTest, EditorScripts) {
  const std::string ext = H(".vscode/extensions");
  Write(ext + "/one/out/main.mjs", "x" + std::string(kMarker));
  Write(ext + "/one/out/upper.JS", std::string(kMarker));
  Write(ext + "/one/node_modules/dep/index.js", std::string(kMarker));
  Write(ext + "/one/plain.js", "console.log(1)");
  Write(ext + "/one/empty.js", "");
  Write(ext + "/two/x.cjs", "k=" + std::string(kXor));
  Write(ext + "/two/y.js", "w='" + std::string(kTron) + "'");
  Write(ext + "/two/z.js", "w='0xZqNotTron'");
  Write(ext + "/two/zq-literal-sig.js", "zq-literal-sig");  // literal signatures do not count
  Write(ext + "/two/big.js", Sized(5 * kMiB + 1, kMarker));
  Write(H(".config/discord/modules/core/index.js"), std::string(kXor));

  auto list = Sys().CheckEditorInjection();
  EXPECT_EQ(out_.str(), "  > Checking editor and app injection points\n");
  EXPECT_THAT(Paths(list),
              ElementsAre(ext + "/one/out/main.mjs", ext + "/two/x.cjs", ext + "/two/y.js",
                          H(".config/discord/modules/core/index.js")));
  EXPECT_EQ(list[0]->Severity, Severity::kCritical);
  EXPECT_EQ(list[0]->Category, "editor_injection");
  EXPECT_EQ(list[0]->Title, "Injected payload in editor/app file: main.mjs");
  EXPECT_EQ(list[0]->Details,
            "Joyfill variant injects into VS Code, Cursor, Discord, GitHub Desktop.");
  EXPECT_EQ(list[0]->Remediation,
            "Reinstall the affected app; delete " + ext + "/one/out/main.mjs.");
}

// A host finding carries what its check read, so a response can tell a file saved after the
// read from the flagged one: a same-size rewrite whose modification time is put back is no
// longer the file read.
TEST_F(ArtefactTest, HostFindingsCarryWhatWasRead) {
  const std::string file = H(".vscode/extensions/one/out/main.js");
  const std::string payload = "x" + std::string(kMarker);
  Write(file, payload);
  struct Case {
    std::string name;
    bool save_after_read;
  };
  for (const Case& c : std::vector<Case>{{"unchanged", false}, {"saved after the read", true}}) {
    SCOPED_TRACE(c.name);
    Write(file, payload);
    helpers::SetReadHook([&](const std::string& path) {
      if (!c.save_after_read || path != file) return;
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      Write(file, std::string(payload.size(), 'y'));
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    });
    auto list = Sys().ScanAll(false);
    helpers::SetReadHook({});
    const findings::Finding* hit = nullptr;
    for (const auto& f : list) {
      if (f->Path == file) hit = f.get();
    }
    ASSERT_NE(hit, nullptr);
    const findings::ReadIdentity& read = hit->Meta.Read;
    ASSERT_FALSE(read.empty());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const bool still_that_file = !read.Changed &&
                                 helpers::SameFile(read, helpers::IdentityOf(st)) &&
                                 read.SHA256 == helpers::SHA256(file);
    EXPECT_EQ(still_that_file, !c.save_after_read);
    if (!c.save_after_read) {
      EXPECT_EQ(read.SHA256, base::sha256::Hex(payload));
    }
  }
}

TEST_F(ArtefactTest, GlobalNpmRoot) {
  // Nothing configured and no npm on PATH.
  EXPECT_EQ(global_npm_root(info_), "");

  // npm on PATH: its real path names the folder.
  const std::string inst = base_ + "/node";
  Write(inst + "/lib/node_modules/npm/bin/npm-cli.js", "#!/usr/bin/env node\n");
  ASSERT_EQ(::chmod((inst + "/lib/node_modules/npm/bin/npm-cli.js").c_str(), 0755), 0);
  Symlink("../lib/node_modules/npm/bin/npm-cli.js", inst + "/bin/npm");
  env_.Set("PATH", inst + "/bin");
  EXPECT_EQ(global_npm_root(info_), inst + "/lib/node_modules");

  // The global npmrc beside it, then the user npmrc, then the environment.
  Write(inst + "/etc/npmrc", "prefix=/opt/global\n");
  EXPECT_EQ(global_npm_root(info_), "/opt/global/lib/node_modules");
  Write(H(".npmrc"), "; comment\nprefix = \"~/npm-user\"\n//registry/:_authToken=x\n");
  EXPECT_EQ(global_npm_root(info_), H("npm-user/lib/node_modules"));
  env_.Set("NPM_CONFIG_PREFIX", "/opt/env");
  EXPECT_EQ(global_npm_root(info_), "/opt/env/lib/node_modules");

  // A relative prefix would depend on the current directory.
  env_.Set("NPM_CONFIG_PREFIX", "rel/dir");
  EXPECT_EQ(global_npm_root(info_), "");

  info_.OS = "windows";
  env_.Unset("NPM_CONFIG_PREFIX");
  env_.Set("APPDATA", "C:\\Users\\u\\AppData\\Roaming");
  info_.Home = "C:\\Users\\u";
  EXPECT_EQ(global_npm_root(info_), "C:\\Users\\u\\AppData\\Roaming\\npm\\node_modules");
  env_.Set("NPM_CONFIG_PREFIX", "D:\\npm");
  EXPECT_EQ(global_npm_root(info_), "D:\\npm\\node_modules");
}

TEST_F(ArtefactTest, GlobalPackagesAndNpmCli) {
  // Without a known global folder there is nothing to look at.
  Mkdir(base_ + "/npm-prefix/lib/node_modules/zq-evil-pkg");
  EXPECT_THAT(Sys().CheckEditorInjection(), IsEmpty());

  const std::string root = NpmRoot();
  Mkdir(root + "/@zq/scoped");
  auto list = Sys().CheckEditorInjection();
  EXPECT_THAT(Titles(list), ElementsAre("Compromised package installed globally: @zq/scoped",
                                        "Compromised package installed globally: zq-evil-pkg"));
  EXPECT_EQ(list[1]->Severity, Severity::kCritical);
  EXPECT_EQ(list[1]->Category, "compromised_package");
  EXPECT_EQ(list[1]->Path, root + "/zq-evil-pkg");
  EXPECT_EQ(list[1]->Details, "");
  EXPECT_EQ(list[1]->Remediation, "npm uninstall -g zq-evil-pkg");
  EXPECT_THAT(runner_->Calls(), IsEmpty());  // npm itself is never run

  // A name listed for some releases: only those releases (or one whose version cannot be read)
  // are reported; a name listed for all ("*") whatever it holds.
  struct Case {
    const char* manifest;
    bool reported;
  } cases[] = {
      {R"({"name":"zq-evil-pkg","version":"1.0.0"})", true},
      {R"({"name":"zq-evil-pkg","version":"2.3.1"})", false},
      {R"({"name":"zq-evil-pkg"})", true},
      {"not json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    Write(root + "/zq-evil-pkg/package.json", c.manifest);
    Write(root + "/@zq/scoped/package.json", R"({"version":"9.9.9"})");
    list = Sys().CheckEditorInjection();
    std::vector<std::string> want = {"Compromised package installed globally: @zq/scoped"};
    if (c.reported) want.push_back("Compromised package installed globally: zq-evil-pkg");
    EXPECT_THAT(Titles(list), ElementsAreArray(want));
  }
}

TEST_F(ArtefactTest, NpmCliSizes) {
  const std::string cli = NpmRoot() + "/npm/lib/cli.js";
  struct Case {
    std::string content;
    std::string title;  // "" for no finding
  };
  const Case cases[] = {
      {Sized(8192), ""},
      {Sized(8193), "Global npm cli.js is unusually large (8193 bytes)"},
      {Sized(5 * kMiB + 1, "C260521A"), "Global npm cli.js is unusually large (5242881 bytes)"},
      {"require('x');C260521A", "Global npm CLI is backdoored"},
      {Sized(8193, "RS260605"), "Global npm CLI is backdoored"},
      {"x" + std::string(kMarker), "Global npm CLI is backdoored"},
      {std::string(kXor), "Global npm CLI is backdoored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.size());
    Write(cli, c.content);
    auto list = Sys().CheckEditorInjection();
    if (c.title.empty()) {
      EXPECT_THAT(list, IsEmpty());
      continue;
    }
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->Title, c.title);
    EXPECT_EQ(list[0]->Path, cli);
    EXPECT_EQ(list[0]->Category, "editor_injection");
  }
  Write(cli, "C260521A");
  auto backdoored = Sys().CheckEditorInjection();
  ASSERT_EQ(backdoored.size(), 1u);
  EXPECT_EQ(backdoored[0]->Severity, Severity::kCritical);
  EXPECT_EQ(backdoored[0]->Details, "size 8 bytes");
  EXPECT_EQ(backdoored[0]->Remediation,
            "Reinstall Node/npm from nodejs.org; do not use the current npm to do it.");
  Write(cli, Sized(9000));
  auto large = Sys().CheckEditorInjection();
  ASSERT_EQ(large.size(), 1u);
  EXPECT_EQ(large[0]->Severity, Severity::kHigh);
  EXPECT_EQ(
      large[0]->Details,
      "npm's lib/cli.js is normally a few hundred bytes; infected copies are 280 KB to 1 MB.");
  EXPECT_EQ(large[0]->Remediation,
            "Compare with a fresh npm tarball; reinstall Node/npm if it differs.");
}

TEST_F(ArtefactTest, HostsFile) {
  const std::string hosts = Write(R("etc/hosts"),
                                  "127.0.0.1 localhost\n"
                                  "0.0.0.0 zq-c2.example.test\n"
                                  "127.0.0.1 registry.npmjs.org\r\n"
                                  "0.0.0.0 zq-c2.example.test registry.npmjs.org\n"
                                  "# 1.2.3.4 github.com\n"
                                  "  10.0.0.1 api.github.com  \n"
                                  "1.2.3.4 zq-c2.example.test pypi.org\n"
                                  "::1 nodejs.org\n");
  auto list = Sys().CheckHosts();
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::string> details;
  for (const auto& f : list) {
    EXPECT_EQ(f->Severity, Severity::kHigh);
    EXPECT_EQ(f->Category, "hosts_tampering");
    EXPECT_EQ(f->Title, "Hosts file redirects a package registry");
    EXPECT_EQ(f->Path, hosts);
    EXPECT_EQ(f->Remediation, "Edit " + hosts + " and remove the line.");
    details.push_back(f->Details);
  }
  EXPECT_THAT(details, ElementsAre("127.0.0.1 registry.npmjs.org", "10.0.0.1 api.github.com",
                                   "1.2.3.4 zq-c2.example.test pypi.org", "::1 nodejs.org"));

  Write(hosts, Sized(5 * kMiB + 1, "\n1.2.3.4 github.com"));
  EXPECT_THAT(Sys().CheckHosts(), IsEmpty());
}

TEST_F(ArtefactTest, PortableNodeRuntime) {
  Mkdir(H("AppData/Local/Programs/Python/Python3127"));  // never looked at here
  EXPECT_THAT(Sys().CheckPortableRuntime(), IsEmpty());
  Mkdir(H(".local/share/runtimedev-link/runtime"));
  auto list = Sys().CheckPortableRuntime();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->Severity, Severity::kCritical);
  EXPECT_EQ(list[0]->Category, "stage4_runtime");
  EXPECT_EQ(list[0]->Title, "RAT portable Node runtime");
  EXPECT_EQ(list[0]->Path, H(".local/share/runtimedev-link/runtime"));
  EXPECT_EQ(list[0]->Remediation, "rm -rf \"" + H(".local/share/runtimedev-link") + "\"");
  EXPECT_TRUE(list[0]->Meta.Quarantine);
}

TEST_F(ArtefactTest, PortablePythonOnWindows) {
  UseWindows();
  WinDir("local\\Programs\\Python\\Python3127");
  WinDir("local\\Programs\\Python\\Python312");
  WinDir("local\\Programs\\Python\\Python312\\Lib\\site-packages\\pip");
  WinDir("local\\runtimedev-link\\runtime");  // the Node runtime test is not made on Windows
  auto list = Sys().CheckPortableRuntime();
  ASSERT_EQ(list.size(), 1u);
  const std::string dir = "local\\Programs\\Python\\Python3127";
  EXPECT_EQ(list[0]->Severity, Severity::kHigh);
  EXPECT_EQ(list[0]->Category, "stage4_python");
  EXPECT_EQ(list[0]->Title, "Suspicious portable Python: " + dir);
  EXPECT_EQ(list[0]->Path, dir);
  EXPECT_EQ(list[0]->Details,
            "PolinRider stage 4 drops a portable interpreter here for OmniStealer.");
  EXPECT_EQ(list[0]->Remediation, "rmdir /s /q \"" + dir + "\" if you did not install it.");
}

TEST_F(ArtefactTest, CredentialsByMode) {
  Write(H(".npmrc"), "//registry.example/:_authToken=abc\n");
  Write(H(".netrc"), "machine example login me\n");
  Write(H(".git-credentials"), "https://u:token@example\n");
  Write(H(".aws/credentials"), "key = AKIAZQZQZQZQZQZQZQZQ\n");
  Write(H(".pypirc"), Sized(5 * kMiB + 1, "password"));
  Write(H(".ssh/id_rsa"), "k");
  Write(H(".ssh/id_ed25519"), "k");
  Write(H(".ssh/id_rsa.pub"), "k");
  Write(H(".ssh/known_hosts"), "k");
  Mkdir(H(".ssh/id_folder"));
  Write(H(".ssh/authorized_keys"),
        "ssh-ed25519 A\n\n  # indented counts\n# comment\n   \nssh-rsa B");

  for (bool infected : {false, true}) {
    SCOPED_TRACE(infected);
    out_.str("");
    auto list = Sys().CheckCredentials(infected);
    EXPECT_EQ(out_.str(), "  > Checking credential files\n");
    std::vector<std::string> want = {"Stored credential: .npmrc",
                                     "Stored credential: .git-credentials",
                                     "Stored credential: credentials"};
    if (infected) want.push_back("2 SSH private key(s) present on infected host");
    want.push_back("authorized_keys has 3 key(s)");
    ASSERT_EQ(Titles(list), want);
    for (const auto& f : list) EXPECT_EQ(f->Category, "credential_exposure");

    const auto& cred = *list[0];
    EXPECT_EQ(cred.Path, H(".npmrc"));
    const auto& keys = *list.back();
    EXPECT_EQ(keys.Path, H(".ssh/authorized_keys"));
    EXPECT_EQ(keys.Details, "Verify each one is yours.");
    EXPECT_EQ(keys.Remediation, "cat " + H(".ssh/authorized_keys"));
    if (infected) {
      EXPECT_EQ(cred.Severity, Severity::kHigh);
      EXPECT_EQ(cred.Details, "OmniStealer harvests this file. Treat as leaked.");
      EXPECT_EQ(cred.Remediation,
                "Revoke the token at its provider, then delete/rewrite the file.");
      EXPECT_EQ(list[3]->Severity, Severity::kHigh);
      EXPECT_EQ(list[3]->Path, H(".ssh"));
      EXPECT_EQ(list[3]->Details, "id_ed25519, id_rsa");
      EXPECT_EQ(list[3]->Remediation,
                "Generate new keys; remove the old public keys from GitHub/servers.");
      EXPECT_EQ(keys.Severity, Severity::kWarning);
    } else {
      EXPECT_EQ(cred.Severity, Severity::kInfo);
      EXPECT_EQ(cred.Details, "OmniStealer harvests this file. Prefer keyring/ssh-agent.");
      EXPECT_EQ(cred.Remediation, "Consider removing plaintext tokens from " + H(".npmrc") + ".");
      EXPECT_EQ(keys.Severity, Severity::kInfo);
    }
  }
}

TEST_F(ArtefactTest, CredentialShapes) {
  struct Case {
    std::string text;
    bool match;
  };
  const Case cases[] = {
      {"user=x\nPassword=y", false},  // case-sensitive
      {"password=y", true},
      {"ghp_abc", true},
      {"gho_abc", true},
      {"npm_" + std::string(19, 'a'), false},
      {"npm_" + std::string(20, 'a'), true},
      {"AKIA" + std::string(15, 'Z'), false},
      {"AKIA" + std::string(16, 'Z'), true},
      {"AKIA" + std::string(16, 'z'), false},
  };
  for (const auto& c : cases) {
    Write(H(".netrc"), c.text);
    EXPECT_EQ(Sys().CheckCredentials(false).size(), c.match ? 1u : 0u) << c.text;
  }
  // Authorized keys over the 1 MiB cap are not counted.
  Write(H(".netrc"), "");
  Write(H(".ssh/authorized_keys"), Sized(kMiB + 1, "\nssh-rsa A"));
  EXPECT_THAT(Sys().CheckCredentials(true), IsEmpty());
}

// The credential check's mode follows the infected flag and the host's own HIGH findings.
TEST_F(ArtefactTest, ScanAllInfectedVerdict) {
  Write(H(".npmrc"), "token=x\n");
  auto credential = [](const Findings& list) { return list.back()->Severity; };

  EXPECT_EQ(credential(Sys().ScanAll(false)), Severity::kInfo);
  EXPECT_EQ(credential(Sys().ScanAll(true)), Severity::kHigh);

  runner_->On("crontab", {"-l"}, FakeRunner::Ok("@reboot /usr/bin/x\n"));  // WARNING only
  auto warned = Sys().ScanAll(false);
  EXPECT_THAT(Titles(warned), ElementsAre("Suspicious crontab entry", "Stored credential: .npmrc"));
  EXPECT_EQ(credential(warned), Severity::kInfo);

  Write(R("etc/hosts"), "1.2.3.4 registry.npmjs.org\n");  // HIGH
  auto high = Sys().ScanAll(false);
  EXPECT_THAT(Titles(high),
              ElementsAre("Suspicious crontab entry", "Hosts file redirects a package registry",
                          "Stored credential: .npmrc"));
  EXPECT_EQ(credential(high), Severity::kHigh);
}

TEST_F(ArtefactTest, ScanAllProgressAndCommands) {
  const std::string progress =
      "  > Checking running processes\n  > Checking network connections\n"
      "  > Checking for RAT footprint\n  > Checking editor and app injection points\n"
      "  > Checking credential files\n";
  struct Case {
    std::string os;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"linux", {"crontab -l", "systemctl --user list-units --all --no-pager --plain"}},
      {"darwin", {"crontab -l"}},
      {"windows", {"schtasks /query /fo CSV /v"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os);
    info_.OS = c.os;
    out_.str("");
    runner_->Clear();
    EXPECT_THAT(Sys().ScanAll(false), IsEmpty());
    EXPECT_EQ(out_.str(), progress);
    EXPECT_EQ(runner_->CallLines(), c.calls);
  }
}

}  // namespace
}  // namespace rookhollow::scan::hosttest
