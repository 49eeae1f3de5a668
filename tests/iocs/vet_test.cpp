// What an indicator file from elsewhere may make the program do: kill, block and sinkhole only
// what no ordinary machine needs, and never shut out later updates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "iocs/iocs.h"

namespace rookhollow::iocs {
namespace {

using Json = base::json::Json;

// 2026-12-16 12:00:00 UTC.
const base::timefmt::Time kToday = base::timefmt::FromUnix(1797422400);

// A small, ordinary indicator file; each case changes one key.
Json Normal() {
  return Json{{"version", "2026.12.1.1"},
              {"literal_signatures", {"SIGALPHA"}},
              {"marker_regexes", {"polin[a-z]+rider"}},
              {"config_files", {"next.config.js"}},
              {"process_regexes", {"\\bnode\\s+\\S*\\.woff2?\\b", "payload-link"}},
              {"process_kill_regexes", {"\\bnpx\\s+-y\\s+payload-link@"}},
              {"malicious_ips", {"198.51.100.7", "203.0.113.9", "999.1.1.1"}},
              {"malicious_hosts", {"c2.example.test", "paste.example.test/b/x1"}}};
}

base::Status VetDoc(const Json& doc) {
  auto db = Parse(doc.dump(), "test");
  EXPECT_TRUE(db) << (db ? "" : db.error().message);
  if (!db) return base::Fail("unparsed");
  return Vet(**db, kToday, {"releases.example.test"});
}

TEST(Vet, RefusesEachShapeThatActsOutsideTheCampaign) {
  struct Case {
    std::string key;
    Json value;
    std::string want;  // the refusal; "" when accepted
  };
  const std::vector<Case> cases = {
      {"process_kill_regexes", {".*"}, "process_kill_regexes \".*\": matches every command line"},
      {"process_kill_regexes", {"^$"}, "process_kill_regexes \"^$\": matches every command line"},
      {"process_kill_regexes",
       {"payload-link", "sleep"},
       "process_kill_regexes \"sleep\": matches the ordinary command line \"sleep 300\""},
      {"process_regexes",
       {"python"},
       "process_regexes \"python\": matches the ordinary command line \"python3\""},
      {"process_regexes",
       {"^node\\b"},
       "process_regexes \"^node\\\\b\": matches the ordinary "
       "command line \"node\""},
      {"process_regexes",
       {"bin.sh"},
       "process_regexes \"bin.sh\": matches the ordinary command "
       "line \"/bin/sh -c true\""},
      {"process_kill_regexes",
       {"rookhollow"},
       "process_kill_regexes \"rookhollow\": matches the ordinary command line \"rookhollow "
       "guard\""},
      {"malicious_ips",
       {"198.51.100.7", "127.0.0.1"},
       "malicious_ips \"127.0.0.1\": a loopback address"},
      {"malicious_ips", {"10.1.2.3"}, "malicious_ips \"10.1.2.3\": a private address"},
      {"malicious_ips", {"172.20.0.1"}, "malicious_ips \"172.20.0.1\": a private address"},
      {"malicious_ips", {"192.168.1.1"}, "malicious_ips \"192.168.1.1\": a private address"},
      {"malicious_ips",
       {"169.254.169.254"},
       "malicious_ips \"169.254.169.254\": a link-local address"},
      {"malicious_ips", {"224.0.0.251"}, "malicious_ips \"224.0.0.251\": a multicast address"},
      {"malicious_ips", {"8.8.8.8"}, "malicious_ips \"8.8.8.8\": a public DNS resolver"},
      {"malicious_ips", {"1.1.1.1"}, "malicious_ips \"1.1.1.1\": a public DNS resolver"},
      {"malicious_ips", {"172.32.0.1", "11.0.0.1"}, ""},  // just outside the private ranges
      {"malicious_hosts",
       {"localhost"},
       "malicious_hosts \"localhost\": localhost is a name of this machine"},
      {"malicious_hosts",
       {"github.com"},
       "malicious_hosts \"github.com\": github.com is the GitHub host"},
      {"malicious_hosts",
       {"API.GitHub.com./repos"},
       "malicious_hosts \"API.GitHub.com./repos\": api.github.com is the GitHub host"},
      {"malicious_hosts",
       {"registry.npmjs.org/evil"},
       "malicious_hosts \"registry.npmjs.org/evil\": registry.npmjs.org is the npm registry"},
      {"malicious_hosts",
       {"releases.example.test"},
       "malicious_hosts \"releases.example.test\": releases.example.test is the release host"},
      {"malicious_hosts", {"notgithub.com", "github.com.evil.test"}, ""},
      {"version", "9999.0.0", "version \"9999.0.0\": more than a year ahead of today"},
      {"version", "2027.12.17.1", "version \"2027.12.17.1\": more than a year ahead of today"},
      {"version", "zzz", "version \"zzz\": not a date (year.month.day.serial)"},
      {"version", "2027.12.16.9", ""},  // exactly a year ahead
      {"version", "2025.10.1.1", ""},
  };
  for (const auto& c : cases) {
    Json doc = Normal();
    doc[c.key] = c.value;
    auto st = VetDoc(doc);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.key << " " << c.value.dump() << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st) << c.key << " " << c.value.dump();
      EXPECT_EQ(st.error().message, c.want);
    }
  }
}

TEST(Vet, NormalAndBuiltInFilesPass) {
  EXPECT_TRUE(VetDoc(Normal()));
  auto bundled = Load("");
  ASSERT_TRUE(bundled);
  auto st = Vet(**bundled, base::timefmt::Now(), {"releases.rookhollow.invalid"});
  EXPECT_TRUE(st) << st.error().message;
}

}  // namespace
}  // namespace rookhollow::iocs
