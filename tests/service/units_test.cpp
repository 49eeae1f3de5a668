/*
 * Pins the exact text that the service builders return for systemd units, launchd plists and
 * Windows launch commands. Whole-text comparisons fix the layout and line order, while find()
 * checks single out one escaping rule or one optional entry. The same awkward path goes through
 * the systemd and launchd builders, which shows how their escaping differs. A deliberate change to
 * a builder's text needs the matching literal changed as well.
 */
#include <gtest/gtest.h>

#include "service/service.h"

namespace rookhollow::service {
namespace {

// A path with a blank, a single quote, an ampersand and a percent sign.
const std::string kOdd = "/home/a b/it's & 100%/rookhollow";
const std::string kOddLog = "/home/a b/it's & 100%/data/guard.log";

TEST(LaunchdPath, DropsEmptyAndRepeatedEntries) {
  // Caller entries come first in their own order, without the empty one and the second /usr/bin.
  // The built-in directories follow, minus /usr/bin because it is already present.
  EXPECT_EQ(launchd_path("/usr/bin::/usr/bin:/opt/x"),
            "/usr/bin:/opt/x:/opt/homebrew/bin:/usr/local/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(launchd_path(""), "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}

TEST(SystemdUnit, PlainPathsWithoutHome) {
  // An empty third argument leaves out the Environment line altogether.
  EXPECT_EQ(SystemdUnit({"/home/a/.local/share/rookhollow/rookhollow", "guard"},
                        "/home/a/.rookhollow/guard.log", ""),
            "[Unit]\n"
            "Description=Rookhollow guard (PolinRider detector / responder)\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=/home/a/.local/share/rookhollow/rookhollow guard\n"
            "Restart=always\n"
            "RestartSec=30\n"
            "Nice=10\n"
            "IOSchedulingClass=idle\n"
            "StandardOutput=append:/home/a/.rookhollow/guard.log\n"
            "StandardError=append:/home/a/.rookhollow/guard.log\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

TEST(SystemdUnit, QuotesAndEscapesWhatSystemdWouldMisread) {
  // The command word goes in single quotes; the quote inside it closes them, appears in double
  // quotes, and then they reopen. The percent sign is doubled in command and log paths because
  // systemd expands % specifiers. The log path gets no quotes, and $data stays single since
  // Environment does no variable expansion.
  EXPECT_EQ(SystemdUnit({kOdd, "guard"}, kOddLog, "/home/a b/my $data"),
            "[Unit]\n"
            "Description=Rookhollow guard (PolinRider detector / responder)\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart='/home/a b/it'\"'\"'s & 100%%/rookhollow' guard\n"
            "Restart=always\n"
            "RestartSec=30\n"
            "Nice=10\n"
            "IOSchedulingClass=idle\n"
            "Environment=\"ROOKHOLLOW_HOME=/home/a b/my $data\"\n"
            "StandardOutput=append:/home/a b/it's & 100%%/data/guard.log\n"
            "StandardError=append:/home/a b/it's & 100%%/data/guard.log\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  // A dollar sign is kept literal in ExecStart; a quote or backslash in an environment value is
  // escaped inside the quotes.
  auto unit = SystemdUnit({"/opt/$x/rookhollow", "guard"}, "/l", "/d/\"q\"\\z");
  // This path has no blank yet is still quoted. The dollar is doubled because systemd's quotes do
  // not stop variable substitution.
  EXPECT_NE(unit.find("ExecStart='/opt/$$x/rookhollow' guard\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Environment=\"ROOKHOLLOW_HOME=/d/\\\"q\\\"\\\\z\"\n"), std::string::npos)
      << unit;
  EXPECT_NE(
      SystemdUnit({"/x", "guard"}, "/l", "/plain").find("Environment=ROOKHOLLOW_HOME=/plain\n"),
      std::string::npos);
}

TEST(SystemUnit, Golden) {
  // After= only sets the order and Wants= pulls the target in, so both lines are needed. The minus
  // before the EnvironmentFile path lets the service start when that file is absent.
  EXPECT_EQ(SystemUnit({"/usr/local/lib/rookhollow/rookhollow", "guard", "--verbose"},
                       "/var/lib/rook hollow & 5%"),
            "[Unit]\n"
            "Description=Rookhollow guard (PolinRider detector / responder)\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=/usr/local/lib/rookhollow/rookhollow guard --verbose\n"
            "Restart=always\n"
            "RestartSec=30\n"
            "Nice=10\n"
            "IOSchedulingClass=idle\n"
            "Environment=\"ROOKHOLLOW_HOME=/var/lib/rook hollow & 5%%\"\n"
            "EnvironmentFile=-/etc/rookhollow/environment\n"
            "StandardOutput=journal\n"
            "StandardError=journal\n"
            "NoNewPrivileges=yes\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // Each line is a comment, so an unedited template sets no variables.
  EXPECT_EQ(EnvFileTemplate(),
            "# Extra environment for the Rookhollow guard (systemd EnvironmentFile).\n"
            "# Uncomment and fill in what you need, then: sudo systemctl restart "
            "rookhollow-guard\n"
            "#\n");
}

TEST(LaunchdPlist, GoldenWithHome) {
  // Arguments are separate array elements, so blanks, the single quote and the percent sign need
  // no escaping. Only &, < and > become entities; double quotes may stand in element text.
  EXPECT_EQ(LaunchdPlist({kOdd, "guard"}, kOddLog, "/Users/a b/\"data\" & <x>", "/usr/bin:/bin"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>com.rookhollow.guard</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/home/a b/it's &amp; 100%/rookhollow</string>\n"
            "\t\t<string>guard</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "\t<key>KeepAlive</key>\n"
            "\t<true/>\n"
            "\t<key>ThrottleInterval</key>\n"
            "\t<integer>10</integer>\n"
            "\t<key>ProcessType</key>\n"
            "\t<string>Background</string>\n"
            "\t<key>LowPriorityIO</key>\n"
            "\t<true/>\n"
            "\t<key>Nice</key>\n"
            "\t<integer>10</integer>\n"
            "\t<key>StandardOutPath</key>\n"
            "\t<string>/home/a b/it's &amp; 100%/data/guard.log</string>\n"
            "\t<key>StandardErrorPath</key>\n"
            "\t<string>/home/a b/it's &amp; 100%/data/guard.log</string>\n"
            "\t<key>EnvironmentVariables</key>\n"
            "\t<dict>\n"
            "\t\t<key>PATH</key>\n"
            "\t\t<string>/usr/bin:/bin</string>\n"
            "\t\t<key>ROOKHOLLOW_HOME</key>\n"
            "\t\t<string>/Users/a b/\"data\" &amp; &lt;x&gt;</string>\n"
            "\t</dict>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(LaunchdPlist, NoHomeHoldsOnlyPath) {
  auto plist = LaunchdPlist({"/x", "guard"}, "/l", "", "/usr/bin");
  // The closing dict tag right after the PATH value shows that no other key follows.
  EXPECT_NE(plist.find("\t<dict>\n\t\t<key>PATH</key>\n\t\t<string>/usr/bin</string>\n\t</dict>\n"),
            std::string::npos)
      << plist;
  EXPECT_EQ(plist.find("ROOKHOLLOW_HOME"), std::string::npos);
}

TEST(WindowsTexts, TaskRunAndLauncher) {
  const std::vector<std::string> cmd = {
      "C:\\Users\\a b\\AppData\\Local\\Programs\\Rookhollow & Co\\rookhollow.exe", "guard"};
  EXPECT_EQ(task_run(cmd),
            "\"C:\\Users\\a b\\AppData\\Local\\Programs\\Rookhollow & Co\\rookhollow.exe\" guard");
  // The executable is quoted even without a blank; later words are quoted only when they contain
  // one.
  EXPECT_EQ(task_run({"C:\\r.exe", "two words", "x"}), "\"C:\\r.exe\" \"two words\" x");
  // A quote inside a VBScript string is written twice, so the task_run text appears with its
  // quotes doubled. The 0 hides the window, and False returns without waiting for the program.
  EXPECT_EQ(vbs_launcher(cmd),
            "Set s = CreateObject(\"WScript.Shell\")\r\n"
            "s.Run \"\"\"C:\\Users\\a b\\AppData\\Local\\Programs\\Rookhollow & "
            "Co\\rookhollow.exe\"\" guard\", 0, False\r\n");
}

}  // namespace
}  // namespace rookhollow::service
