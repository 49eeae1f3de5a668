// The indicator file loader and validator: what Parse accepts holds only expressions Go accepts,
// every compiled field is usable, the one-pass matcher finds exactly what plain searches find,
// and marker matches are ordered and do not overlap.
//
// Input: one mode byte, then
// - mode 0: an indicator file, which is also the text scanned;
// - mode 1: a list of entries, one per line as "<key letter>:<value>" (table below), a NUL, and
//   the text to scan; the entries are written into a valid indicator file first, so every
//   input reaches the expression and matcher checks;
// - mode 2: a text scanned with the built-in indicators.

#include "iocs/iocs.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "fuzz/bundled.h"
#include "fuzz/fuzz.h"

namespace {

namespace fz = rookhollow::fuzz;
namespace json = rookhollow::base::json;
using fz::Q;
using rookhollow::iocs::IOCs;

// Turns the input into an indicator set and a text, then compares the set's Scan with one plain
// search per indicator. The first byte modulo 3 picks the mode: 2 goes straight to check_scan with
// the built-in set, while 0 and 1 build a file that must first get through Parse. A refused file
// ends the run once its error has a message. An accepted one goes through check_expressions and
// then check_scan.
const std::map<char, std::string_view> kKeys = {
    {'l', "literal_signatures"},
    {'x', "xor_keys"},
    {'m', "marker_regexes"},
    {'r', "blockchain_rpc_hosts"},
    {'w', "wallets"},
    {'i', "malicious_ips"},
    {'h', "malicious_hosts"},
    {'p', "c2_url_paths"},
    {'t', "telegram_indicators"},
    {'P', "process_regexes"},
    {'K', "process_kill_regexes"},
    {'S', "shell_regexes"},
    {'d', "download_exec_regexes"},
    {'e', "exec_sink_regexes"},
    {'a', "ai_cli_abuse_regexes"},
    {'g', "exfil_repo_names"},
    {'W', "worm_files"},
};

// Builds the file for mode 1 from the entry lines. A line whose second character is not ':' is
// skipped, as is one with an unknown letter. "l:abc" adds "abc" to literal_signatures, and "l:"
// adds an empty string, so Parse also meets empty entries.
std::string indicator_file(std::string_view spec) {
  json::Json doc = json::Json::object();
  doc["version"] = "2026.1.1.1";
  doc["config_files"] = json::Json::array({"next.config.js"});
  for (std::string_view line : fz::Split(spec, '\n', 1 << 20)) {
    if (line.size() < 2 || line[1] != ':') continue;
    const std::string value(line.substr(2));
    // 'H' and 'n' are not in kKeys because they set a single value instead of adding to a list;
    // when repeated, the last line wins.
    if (line[0] == 'H') {
      doc["history_payload_regex"] = value;
    } else if (line[0] == 'n') {
      // Only the length of the value counts: "n:abc" gives 30.
      doc["hidden_padding_min"] = static_cast<int>(value.size()) * 10;
    } else if (auto k = kKeys.find(line[0]); k != kKeys.end()) {
      // A key that is not there yet starts as null, and push_back turns it into an array, so a
      // list exists only if some line names it.
      doc[std::string(k->second)].push_back(value);
    }
  }
  // The defaults are added only when the input named no such entry, so one "l:" line is enough to
  // leave out "zq_sig_1".
  if (!doc.contains("literal_signatures")) doc["literal_signatures"].push_back("zq_sig_1");
  if (!doc.contains("marker_regexes")) doc["marker_regexes"].push_back("zq[0-9]{2}x");
  return json::Marshal(doc);
}

// Gives the indexes of the entries found in the text, ascending and once each, however often an
// entry occurs. For the list "ab", "c", "ab" and the text "xabab" the result is 0, 2. The caller
// compares with ==, so Scan has to keep the same order and report equal entries separately.
std::vector<int> present(const std::vector<std::string>& list, std::string_view text) {
  std::vector<int> out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (text.find(list[i]) != std::string_view::npos) out.push_back(static_cast<int>(i));
  }
  return out;
}

void check_expressions(const IOCs& x) {
  for (const auto* list :
       {&x.MarkerRegexes, &x.ProcessRegexes, &x.ProcessKillRegexes, &x.ShellRegexes,
        &x.DownloadExecRegexes, &x.ExecSinkRegexes, &x.AICLIAbuse}) {
    for (const auto& e : *list) {
      RH_CHECK(!fz::GoRejectsPattern(e), "accepted an expression Go rejects: " + Q(e));
    }
  }
  RH_CHECK(!fz::GoRejectsPattern(x.HistoryPayloadRegex),
           "accepted a history expression Go rejects: " + Q(x.HistoryPayloadRegex));
  RH_CHECK(x.Marker.valid() && x.LoaderExt.valid() && x.ExecSink.valid() && x.HiddenPad.valid(),
           "a compiled field is missing");
  // A shorter compiled list would mean that an expression was dropped without an error.
  RH_CHECK(x.Process.size() == x.ProcessRegexes.size() &&
               x.ProcessKill.size() == x.ProcessKillRegexes.size() &&
               x.Shell.size() == x.ShellRegexes.size(),
           "compiled lists differ from the file's lists");
}

void check_scan(const IOCs& x, std::string_view text) {
  const rookhollow::iocs::TextHits h = x.Scan(text);
  RH_CHECK(h.literals == present(x.LiteralSignatures, text), "literal signatures");
  RH_CHECK(h.xor_keys == present(x.XorKeys, text), "XOR keys");
  RH_CHECK(h.rpc_hosts == present(x.BlockchainRPCHosts, text), "RPC hosts");
  RH_CHECK(h.ips == present(x.MaliciousIPs, text), "IPs");
  RH_CHECK(h.hosts == present(x.MaliciousHosts, text), "hosts");
  RH_CHECK(h.url_paths == present(x.C2URLPaths, text), "URL paths");
  RH_CHECK(h.telegram == present(x.TelegramIndicators, text), "Telegram indicators");
  // Wallets are searched without regard to case, so both sides are lowercased here: "0xAB" counts
  // as found in "0xab". The lists above are compared case-sensitively.
  std::vector<std::string> wallets;
  for (const auto& w : x.Wallets) wallets.push_back(rookhollow::base::strings::ToLower(w));
  RH_CHECK(h.wallets == present(wallets, rookhollow::base::strings::ToLower(text)), "wallets");
  RH_CHECK(h.has_http == (text.find("http") != std::string_view::npos), "http");
  const bool marker = x.Marker.Match(text);
  RH_CHECK(h.marker == marker, std::string("Scan says marker ") + (h.marker ? "yes" : "no") +
                                   ", Marker.Match says " + (marker ? "yes" : "no") + " on " +
                                   Q(text));
  RH_CHECK(x.HasMarker(text) == h.HasMarker(), "HasMarker differs from Scan");
  // The results of the three calls after this one are dropped; they only have to get through the
  // text.
  fz::CheckSpans(text, x.Marker.FindAll(text), "Marker.FindAll");
  (void)x.FindDownloadExec(text);
  (void)x.FindAICLIAbuse(text);
  (void)x.MatchExfilRepo(text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::Bundled();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  std::string_view rest = fz::Text(data + 1, size - 1);
  if (data[0] % 3 == 2) {
    check_scan(*fz::Bundled(), rest);
    return 0;
  }
  std::string file(rest);
  std::string_view text = rest;
  if (data[0] % 3 == 1) {
    // At most two parts are made, so a further NUL stays in the text. Without a NUL the entry list
    // itself is scanned.
    auto parts = fz::Split(rest, '\0', 2);
    file = indicator_file(parts[0]);
    text = parts.size() > 1 ? parts[1] : parts[0];
  }
  auto parsed = rookhollow::iocs::Parse(file, "fuzz");
  if (!parsed) {
    RH_CHECK(!parsed.error().message.empty(), "an error without a message");
    return 0;
  }
  check_expressions(**parsed);
  check_scan(**parsed, text);
  return 0;
}
