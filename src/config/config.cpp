#include "config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/quote.h"
#include "base/strings.h"

namespace rookhollow::config {

namespace {

using Member = std::variant<bool Config::*, int64_t Config::*, std::string Config::*,
                            std::vector<std::string> Config::*>;

struct Field {
  std::string_view key;
  Member member;
};

// Every key of config.json with its field, in file order.
const std::vector<Field>& FieldTable() {
  static const std::vector<Field> table = {
      {"scan_roots", &Config::ScanRoots},
      {"exclude", &Config::Exclude},
      {"js_all", &Config::JSAll},
      {"deep", &Config::Deep},
      {"quick_interval", &Config::QuickInterval},
      {"full_interval", &Config::FullInterval},
      {"ioc_update_interval", &Config::IOCUpdateInterval},
      {"realtime", &Config::Realtime},
      {"action", &Config::Action},
      {"auto_kill", &Config::AutoKill},
      {"auto_clean", &Config::AutoClean},
      {"prompt", &Config::Prompt},
      {"prompt_timeout", &Config::PromptTimeout},
      {"notify_desktop", &Config::NotifyDesktop},
      {"notify_sweeps", &Config::NotifySweeps},
      {"notify_min_severity", &Config::NotifyMinSeverity},
      {"webhook_url", &Config::WebhookURL},
      {"webhook_min_severity", &Config::WebhookMinSeverity},
      {"block_c2", &Config::BlockC2},
      {"ioc_update", &Config::IOCUpdate},
      {"ioc_update_url", &Config::IOCUpdateURL},
      {"report_keep", &Config::ReportKeep},
      {"feedback_url", &Config::FeedbackURL},
      {"feedback_identify", &Config::FeedbackIdentify},
      {"upload_url", &Config::UploadURL},
      {"upload_key", &Config::UploadKey},
      {"journal", &Config::Journal},
      {"journal_min_severity", &Config::JournalMinSeverity},
      {"journal_keep_mb", &Config::JournalKeepMB},
      {"journal_keep_days", &Config::JournalKeepDays},
      {"quarantine_keep_days", &Config::QuarantineKeepDays},
      {"quarantine_keep_mb", &Config::QuarantineKeepMB},
      {"clone_keep_days", &Config::CloneKeepDays},
      {"clone_keep_mb", &Config::CloneKeepMB},
      {"auto_update", &Config::AutoUpdate},
      {"update_channel", &Config::UpdateChannel},
      {"update_interval", &Config::UpdateInterval},
      {"update_api_url", &Config::UpdateAPIURL},
  };
  return table;
}

// A leading "~" becomes the home folder ($HOME) joined with the rest; other users' homes are
// not looked up. Without a home folder the rest alone is joined and cleaned.
std::string ExpandHome(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  const char* home = std::getenv("HOME");
  return base::filepath::Join(
      {home ? std::string_view(home) : std::string_view(), std::string_view(path).substr(1)});
}

// A decimal integer with an optional sign and nothing around it.
std::optional<int64_t> ParseInt(std::string_view s) {
  std::string text;  // from_chars takes "-" but not "+"
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (s[0] == '-') text = "-";
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  text += s;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// "true"/"false", "yes"/"no", "on"/"off" in any letter case, "1"/"0"; anything else is none.
std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"true", "yes", "on", "1"}) {
    if (base::strings::EqualFold(s, t)) return true;
  }
  for (std::string_view f : {"false", "no", "off", "0"}) {
    if (base::strings::EqualFold(s, f)) return false;
  }
  return std::nullopt;
}

// The smallest value of an integer setting that has one.
std::optional<int64_t> Minimum(std::string_view key) {
  static constexpr std::pair<std::string_view, int64_t> kMinimum[] = {
      {"quick_interval", 2}, {"full_interval", 1},   {"ioc_update_interval", 1},
      {"prompt_timeout", 1}, {"update_interval", 1},
  };
  for (const auto& [k, v] : kMinimum) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// The largest value of each integer setting: a year for the intervals, a day for a dialog, 16 TiB
// for the sizes (in MiB), a century for the ages, so that no conversion to bytes or nanoseconds
// overflows.
std::optional<int64_t> Maximum(std::string_view key) {
  constexpr int64_t kYear = 365 * 86400, kSizeMB = int64_t{1} << 24, kDays = 36500;
  static constexpr std::pair<std::string_view, int64_t> kMaximum[] = {
      {"quick_interval", kYear},       {"full_interval", kYear},
      {"ioc_update_interval", kYear},  {"prompt_timeout", 86400},
      {"report_keep", 100000},         {"journal_keep_mb", kSizeMB},
      {"journal_keep_days", kDays},    {"quarantine_keep_days", kDays},
      {"quarantine_keep_mb", kSizeMB}, {"clone_keep_days", kDays},
      {"clone_keep_mb", kSizeMB},      {"update_interval", kYear},
  };
  for (const auto& [k, v] : kMaximum) {
    if (k == key) return v;
  }
  return std::nullopt;
}

struct Choices {
  std::string_view key;
  std::vector<std::string_view> values;  // in the form stored
};

// Text settings that take one value of a fixed set, matched without regard to letter case.
const std::vector<Choices>& ChoiceTable() {
  static const std::vector<Choices> table = {
      {"action", {"ask", "delete", "report", "quarantine"}},
      {"notify_min_severity", {"INFO", "WARNING", "HIGH", "CRITICAL"}},
      {"webhook_min_severity", {"INFO", "WARNING", "HIGH", "CRITICAL"}},
      {"journal_min_severity", {"INFO", "WARNING", "HIGH", "CRITICAL"}},
      {"update_channel", {"stable", "beta"}},
  };
  return table;
}

// URL settings (empty switches them off); `secure`: the URL carries a secret or fetches data
// that drives responses, so it must be https or plain http to a loopback address. Every URL
// setting is a secret except the two download locations: their errors never show the value.
struct URLRule {
  std::string_view key;
  bool secure;
  bool secret;
};
constexpr URLRule kURLs[] = {
    {"webhook_url", true, true}, {"ioc_update_url", true, false},  {"feedback_url", true, true},
    {"upload_url", true, true},   {"update_api_url", false, false},
};

// Checks a text setting's value; gives the value in the form to store.
base::Result<std::string> CheckText(std::string_view key, std::string_view value) {
  for (const auto& c : ChoiceTable()) {
    if (c.key != key) continue;
    std::string list;
    for (std::string_view v : c.values) {
      if (base::strings::EqualFold(value, v)) return std::string(v);
      list += list.empty() ? "" : ", ";
      list += v;
    }
    return base::Failf("{}: {} is not one of {}", key, base::Quote(value), list);
  }
  for (const auto& u : kURLs) {
    if (u.key != key || value.empty()) continue;
    const std::string shown = u.secret ? std::string() : base::Quote(value) + " ";
    if (!base::http::CheckURL(value)) {
      return base::Failf("{}: {}{} an http or https URL", key, shown, u.secret ? "not" : "is not");
    }
    if (u.secure && !base::http::CheckSecure(value)) {
      return base::Failf("{}: {}must be https (plain http only to a loopback address)", key, shown);
    }
  }
  return std::string(value);
}

}  // namespace

Config Default() { return Config{}; }

int64_t Mebibytes(int64_t mb) {
  if (mb <= 0) return 0;
  if (mb > (std::numeric_limits<int64_t>::max() >> 20)) return std::numeric_limits<int64_t>::max();
  return mb << 20;
}

base::timefmt::Duration Days(int64_t d) {
  if (d <= 0) return base::timefmt::Duration::zero();
  constexpr int64_t kMaxDays =
      std::numeric_limits<int64_t>::max() / (86400 * int64_t{1'000'000'000});
  if (d > kMaxDays) return base::timefmt::Duration::max();
  return std::chrono::hours(24 * d);
}

const std::vector<std::string_view>& Keys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    for (const auto& f : FieldTable()) out.push_back(f.key);
    return out;
  }();
  return keys;
}

base::json::Json Config::ToJson() const {
  base::json::Json out = base::json::Json::object();
  for (const auto& f : FieldTable()) {
    std::visit([&](auto m) { out[std::string(f.key)] = this->*m; }, f.member);
  }
  return out;
}

namespace {

// The decoder's error for a key of the wrong type, said for people: which key, what it holds and
// what it must hold ("full_interval holds a text where a whole number is expected").
std::string wrong_type(std::string_view key, std::string_view msg) {
  constexpr std::string_view kPre = "json: cannot unmarshal ", kMid = " into Go value of type ";
  const size_t at = msg.find(kMid);
  if (!msg.starts_with(kPre) || at == std::string_view::npos) {
    return std::string(key) + ": " + std::string(msg);
  }
  const std::string_view got = msg.substr(kPre.size(), at - kPre.size());
  const std::string_view want = msg.substr(at + kMid.size());
  const std::string_view kind = got.substr(0, got.find(' '));
  std::string held = kind == "number"   ? "a number"
                     : kind == "string" ? "a text"
                     : kind == "bool"   ? "true or false"
                     : kind == "array"  ? "a list"
                     : kind == "object" ? "an object"
                                        : std::string(kind);
  if (kind == "number" && got.size() > kind.size())
    held = "the number " + std::string(got.substr(7));
  const std::string needed = want == "[]string"                 ? "a list of texts"
                             : want == "bool"                   ? "true or false"
                             : want == "int64" || want == "int" ? "a whole number"
                             : want == "string"                 ? "a text"
                                                                : std::string(want);
  return fmt::format("{} holds {} where {} is expected", key, held, needed);
}

}  // namespace

Config Load(const std::string& data_dir) { return Load(data_dir, nullptr); }

Config Load(const std::string& data_dir, std::string* problem) {
  Config cfg = Default();
  auto trouble = [problem](std::string why) {
    if (problem) *problem = std::move(why);
  };
  auto text = base::fs::ReadFile(base::filepath::Join({data_dir, kFileName}));
  if (!text) {
    // An absent file is no trouble: the defaults are the settings.
    if (base::fs::Exists(base::filepath::Join({data_dir, kFileName}))) {
      trouble(text.error().message);
    }
    return cfg;
  }
  auto doc = base::json::Parse(*text);
  if (!doc) {
    trouble(doc.error().message);
    return cfg;
  }
  if (doc->is_null()) return cfg;  // a null document sets no field
  if (!doc->is_object()) {         // a document that is no object sets no field
    trouble("not a JSON object");
    return cfg;
  }
  base::json::ObjectReader r(*doc);
  // Each Get leaves its field alone when the key is absent, null or of the wrong type; the
  // first key of the wrong type is the trouble.
  for (const auto& f : FieldTable()) {
    const bool was_ok = r.ok();
    std::visit([&](auto m) { r.Get(f.key, cfg.*m); }, f.member);
    if (was_ok && !r.ok()) trouble(wrong_type(f.key, r.error()->message));
    // A number reads within its maximum either way, so that no conversion of it overflows
    // (what a value below the minimum means is the reader's business, as before).
    if (auto* m = std::get_if<int64_t Config::*>(&f.member)) {
      int64_t& v = cfg.*(*m);
      if (auto max = Maximum(f.key)) v = std::clamp(v, -*max, *max);
    }
  }
  return cfg;
}

std::string LoadWarning(std::string_view problem) {
  return std::string(kFileName) + " could not be read: " + std::string(problem) +
         "; using defaults until it is fixed";
}

base::Status Writable(const std::string& data_dir) {
  std::string problem;
  (void)Load(data_dir, &problem);
  if (problem.empty()) return {};
  return base::Fail(std::string(kFileName) + " could not be read: " + problem +
                    "; fix or remove it before changing settings (it was left as it is)");
}

base::Result<std::string> Config::Save(const std::string& data_dir) const {
  if (auto st = base::fs::MkdirAll(data_dir, 0700); !st) return std::unexpected(st.error());
  if (auto st = Writable(data_dir); !st) return std::unexpected(st.error());
  std::string path = base::filepath::Join({data_dir, kFileName});
  // A linked config.json (a dotfiles folder) keeps its link: the file it leads to is replaced.
  std::string target = path;
  if (auto st = base::fs::Lstat(path); st && st->is_symlink()) {
    if (auto real = base::fs::RealPath(path); real) target = std::move(*real);
  }
  if (auto st = base::fs::WriteAtomic(target, base::json::MarshalIndent(ToJson()), 0600); !st) {
    return std::unexpected(st.error());
  }
  return path;
}

base::Result<Updated> Update(const std::string& data_dir,
                             const std::function<base::Status(Config&)>& change) {
  if (auto st = base::fs::MkdirAll(data_dir, 0700); !st) return std::unexpected(st.error());
  auto lock =
      base::fs::HoldLock(base::filepath::Join({data_dir, std::string(kFileName) + ".lock"}));
  if (!lock) return std::unexpected(lock.error());
  Updated out{{}, Load(data_dir)};
  if (auto st = change(out.Cfg); !st) return std::unexpected(st.error());
  auto saved = out.Cfg.Save(data_dir);
  if (!saved) return std::unexpected(saved.error());
  out.Path = std::move(*saved);
  return out;
}  // the lock is released when its descriptor closes

std::vector<std::string> Config::RootCandidates(
    const std::function<std::vector<std::string>()>& discover) const {
  std::vector<std::string> candidates;
  if (!ScanRoots.empty()) {
    for (const auto& root : ScanRoots) {
      if (std::string dir = ExpandHome(root); !dir.empty()) candidates.push_back(std::move(dir));
    }
  } else if (discover) {
    candidates = discover();
  }
  return candidates;
}

std::vector<std::string> Config::Roots(
    const std::function<std::vector<std::string>()>& discover) const {
  std::vector<std::string> out;
  for (auto& dir : RootCandidates(discover)) {
    if (!dir.empty() && base::fs::IsDir(dir)) out.push_back(std::move(dir));
  }
  return out;
}

base::Status Config::Set(std::string_view key, std::string_view value) {
  for (const auto& f : FieldTable()) {
    if (f.key != key) continue;
    return std::visit(
        [&](auto m) -> base::Status {
          using T = std::remove_reference_t<decltype(this->*m)>;
          if constexpr (std::is_same_v<T, bool>) {
            auto b = ParseBool(value);
            if (!b) return base::Failf("{}: {} is not true or false", key, base::Quote(value));
            this->*m = *b;
          } else if constexpr (std::is_same_v<T, int64_t>) {
            auto v = ParseInt(value);
            if (!v && base::strings::IsDecimal(value)) {
              return base::Failf("{}: {} is out of range", key, value);
            }
            if (!v) return base::Failf("{}: not a number", key);
            if (auto min = Minimum(key); min && *v < *min) {
              return base::Failf("{}: {} is below the minimum of {}", key, *v, *min);
            }
            if (auto max = Maximum(key); max && *v > *max) {
              return base::Failf("{}: {} is above the maximum of {}", key, *v, *max);
            }
            this->*m = *v;
          } else if constexpr (std::is_same_v<T, std::string>) {
            auto text = CheckText(key, value);
            if (!text) return std::unexpected(text.error());
            this->*m = std::move(*text);
          } else {
            T list;
            for (auto piece : base::strings::Split(value, ",")) {
              if (!piece.empty()) list.emplace_back(piece);
            }
            this->*m = std::move(list);
          }
          return {};
        },
        f.member);
  }
  return base::Failf("unknown key {}", key);
}

}  // namespace rookhollow::config
