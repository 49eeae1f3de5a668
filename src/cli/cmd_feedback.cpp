// feedback: bundle this machine's activity for analysis, or report a false positive; the daily
// digest and the event upload, on demand and as guard tasks.
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <thread>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/feedback.h"
#include "cli/flags.h"
#include "cli/guard.h"
#include "cli/history_view.h"
#include "feedback/bundle.h"
#include "guard/guard.h"
#include "journal/journal.h"
#include "netblock/netblock.h"
#include "service/service.h"
#include "ui/ui.h"
#include "update/update.h"

namespace rookhollow::cli {
namespace {

namespace json = base::json;
namespace str = base::strings;
namespace tf = base::timefmt;
using namespace std::chrono_literals;

constexpr std::string_view kLastDigestFile = "feedback-last";
constexpr auto kDay = 24h;
constexpr int64_t kPreviewRows = 5;
constexpr int64_t kUploadNowEvents = 1073741824;
constexpr auto kUploadNowTimeout = 600s;
// Bounds the search for a free bundle name, so the loop in bundle ends even if name after name is
// taken.
constexpr int kMaxBundlesPerMinute = 1000;

std::string local_minute(tf::Time t) { return tf::Format(t, "2006-01-02 15:04"); }

std::string current_user() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r places the strings of the entry in this buffer and pw_name points into it, so the
  // name has to be copied into the returned string before the buffer goes away.
  std::string buf(16384, '\0');
  // A user without an entry is reported as a return of 0 with found left null, so both are tested.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr) {
    return "";
  }
  return found->pw_name;
}

// The exclude list with `folder` added, as `config --set exclude=` takes it.
std::string exclude_with(std::vector<std::string> list, const std::string& folder) {
  // The result is the whole setting, not just the addition: a list of /a and /b with folder /w/p
  // gives /a,/b,/w/p, and a folder already listed is not repeated.
  if (std::find(list.begin(), list.end(), folder) == list.end()) list.push_back(folder);
  return str::Join(list, ",");
}

// The folder whose exclusion leaves `file` out of the scans: its own, or, below a hidden folder
// of a project (.vscode, .git, .husky), which the checks of the project read by name, the
// project's.
std::string folder_to_exclude(const std::string& file) {
  std::string dir = base::filepath::Dir(file);
  // Walks up to the root, where Dir returns its own argument. Each hidden folder on the way moves
  // the answer to its parent, so the topmost one decides: /w/p/.git/hooks/x starts as
  // /w/p/.git/hooks and ends as /w/p.
  for (std::string at = dir; at != base::filepath::Dir(at); at = base::filepath::Dir(at)) {
    if (base::filepath::Base(at).starts_with(".")) dir = base::filepath::Dir(at);
  }
  return dir;
}

int false_positive(ui::UI& u, const Ctx& c, journal::Journal* j, const std::string& path,
                   const std::string& note) {
  // Made absolute first, so that the recorded event and the printed commands still name the same
  // file from another working folder.
  std::string abs = base::filepath::Abs(path);
  journal::Event e;
  e.Ctx = "cli";
  e.Kind = "feedback";
  e.Title = "marked as a false positive";
  e.Path = abs;
  e.Note = note;
  journal::Write(j, std::move(e));
  u.OK(std::string("Recorded. It is included in the next feedback bundle") +
       (c.Cfg.FeedbackURL.empty() ? "" : " and daily digest") + ".");
  // Only advice that works: an allow needs a quarantined copy or the latest scan's finding on
  // this exact content.
  const AllowKind allow = AllowWorks(*protect::DecisionsOf(c.DataDir), c.DataDir, abs);
  // The commands are printed as a shell takes them: a path with a space is one word.
  if (allow == AllowKind::kRestore) {
    u.Info("To also restore the file and stop flagging it:  rookhollow history --allow " +
           base::ShellQuote(abs));
  } else if (allow == AllowKind::kInPlace) {
    u.Info("To stop flagging this exact content:  rookhollow history --allow " +
           base::ShellQuote(abs));
  } else {
    // The full exclude list is printed, the present entries included, and quoted as one shell word
    // so that blanks in a folder name do not split it.
    u.Info("It is not flagged again only once it is left out of the scans: add its folder to the "
           "exclude setting (rookhollow config --set " +
           base::ShellQuote("exclude=" + exclude_with(c.Cfg.Exclude, folder_to_exclude(abs))) +
           ")");
  }
  return 0;
}

// Prints up to kPreviewRows waiting rows as JSON on standard output. The remarks go through u,
// which CmdFeedback points at standard error in this mode, so the output can be piped into a JSON
// reader.
int preview(ui::UI& u, const Ctx& c) {
  feedback::Uploader up = NewUploader(c.DataDir, c.Cfg, c.P.Home, c.P.Hostname, c.P.OS);
  feedback::PendingResult p = up.Pending(kPreviewRows);
  json::Json rows = json::Json::array();
  for (const auto& r : p.Rows) rows.push_back(feedback::ToJson(r));
  Out(json::Dump(rows, {.indent = "  ", .escape_html = false}) + "\n");
  u.Info(fmt::format(
      "{} events are waiting; these are the next {} exactly as they would be stored. Nothing was "
      "sent.",
      p.Waiting, p.Rows.size()));
  if (c.Cfg.UploadURL.empty()) {
    u.Info("upload_url is not set, so nothing is ever uploaded from this machine.");
  }
  return 0;
}

int upload_now(ui::UI& u, const Ctx& c) {
  // A missing setting returns 2, as bad usage does; an upload that was tried and failed returns 1.
  if (c.Cfg.UploadURL.empty()) {
    u.Err("upload_url is not set. See: rookhollow help feedback");
    return 2;
  }
  feedback::Uploader up = NewUploader(c.DataDir, c.Cfg, c.P.Home, c.P.Hostname, c.P.OS);
  // Raises the limits for this one run, so that a long queue can go out in a single call instead
  // of over many turns of the guard.
  up.MaxEvents = kUploadNowEvents;
  up.Timeout = kUploadNowTimeout;
  feedback::RunResult r = up.Run();
  // The counts are reported on failure as well, since some events may have gone out before the
  // error.
  if (!r.Err) {
    u.Err(fmt::format("{} events sent, {} still waiting on this machine: {}", r.Sent, r.Waiting,
                      r.Err.error().message));
    u.Info(
        "Nothing is lost: the guard retries by itself, or run this again when the server is "
        "reachable.");
    return 1;
  }
  u.OK(fmt::format("{} redacted events uploaded, {} waiting", r.Sent, r.Waiting));
  return 0;
}

// Covers a fixed last 24 hours and neither reads nor writes the stamp of the last digest, so
// printing it does not shift when PostDigest sends the next one.
int digest(ui::UI& u, const Ctx& c) {
  feedback::Digest d = BuildDigest(c.DataDir, c.Cfg, c.I ? c.I->Version : "", c.P.OS, c.P.Hostname,
                                   tf::Now() - kDay);
  // PostDigest hands the redactor to Post. Nothing is posted here, so the redaction is applied
  // directly before printing.
  d = feedback::Redacted(d, RedactorFor(c.P.Home, c.P.Hostname));
  Out(json::MarshalIndent(feedback::ToJson(d)) + "\n");
  if (c.Cfg.FeedbackURL.empty()) u.Info("Not sent anywhere: feedback_url is not set.");
  return 0;
}

int bundle(ui::UI& u, const Ctx& c, const std::string& out, int64_t days, bool no_redact) {
  tf::Time now = tf::Now();
  feedback::Redactor red = no_redact ? feedback::Redactor{} : RedactorFor(c.P.Home, c.P.Hostname);
  std::string settings = json::MarshalIndent(c.Cfg.ToJson());
  std::string summary = FeedbackSummary(c);
  // Days are counted as 24 hours back from now, not from midnight: 14 days reach back 336 hours.
  tf::Time since = now - std::chrono::duration_cast<tf::Duration>(kDay) * days;
  auto write = [&](const std::string& path, bool keep_existing) {
    return feedback::WriteBundle(path, c.DataDir, summary, settings, red, since, keep_existing);
  };
  base::Result<feedback::Bundle> b;
  if (!out.empty()) {
    // A file the user named is written without the keep-existing rule; only the default names
    // below ask for it.
    b = write(out, false);
  } else {
    // The default name never replaces an earlier bundle: one of the same minute gets a number.
    const std::string stem = "rookhollow-feedback-" + tf::Format(now, "20060102-1504");
    // The first name has no number and the second ends in -2, so bundles of one minute are
    // stem.zip, stem-2.zip, stem-3.zip.
    for (int n = 1;; ++n) {
      const std::string path = stem + (n > 1 ? "-" + std::to_string(n) : "") + ".zip";
      b = write(path, true);
      // Another name is tried only when the write failed and the path exists, which points to a
      // name already taken. A failure that leaves no file, such as a folder that cannot be
      // written, would hit the next name too, so it ends the loop and is reported below.
      if (b || !base::fs::Exists(path) || n >= kMaxBundlesPerMinute) break;
    }
  }
  if (!b) {
    u.Err("Could not write the bundle: " + b.error().message);
    return 2;
  }
  u.OK(b->Path == "-" ? std::string("Feedback bundle written to standard output")
                      : "Feedback bundle written: " + base::filepath::Abs(b->Path));
  u.P("      {} events from the last {} days; files: {}", b->Events, days,
      base::EscapeControls(str::Join(b->Files, ", ")));
  if (no_redact) {
    u.Warn("Not redacted: paths, user and host names are included.");
  } else {
    u.P("      Redacted: home folder shown as ~, user and host names removed, token-shaped "
        "strings masked.");
  }
  u.Info(
      "Nothing was uploaded. Look inside with `unzip -l`, then send the file to whoever maintains "
      "Rookhollow for you.");
  return 0;
}

}  // namespace

feedback::Redactor RedactorFor(const std::string& home, const std::string& host) {
  // The user is the one this process runs as, while home and host come from the caller.
  return feedback::Redactor{.Home = home, .User = current_user(), .Host = host};
}

// Sets only the folder, address and key, which is what status and marking use here. NewUploader
// adds the machine ID, the system and the redactor; use that one for anything that prepares or
// sends rows.
feedback::Uploader ViewUploader(const std::string& data_dir, const config::Config& cfg) {
  feedback::Uploader u;
  u.DataDir = data_dir;
  u.URL = cfg.UploadURL;
  u.Key = cfg.UploadKey;
  return u;
}

feedback::Uploader NewUploader(const std::string& data_dir, const config::Config& cfg,
                               const std::string& home, const std::string& host,
                               const std::string& os) {
  feedback::Uploader u = ViewUploader(data_dir, cfg);
  u.MachineID = feedback::MachineID(data_dir);
  u.OS = os;
  u.Red = RedactorFor(home, host);
  return u;
}

void UploadEvents(const feedback::Uploader& u, const FeedbackLogFn& log) {
  feedback::RunResult r = u.Run();
  if (r.Err) {
    // A success is logged when it ends a series of failures or when something was sent. A run with
    // nothing to do stays silent, which matters because the task can come round every minute.
    if (r.BackOnline) {
      log(fmt::format("event upload: back online, {} redacted events sent, {} waiting", r.Sent,
                      r.Waiting));
    } else if (r.Sent > 0) {
      log(fmt::format("event upload: {} redacted events sent, {} waiting", r.Sent, r.Waiting));
    }
    return;
  }
  // Only the first failure of a series is logged, so a server that stays away does not fill the
  // log with a line for each retry.
  if (r.Failures == 1) {
    log(fmt::format(
        "event upload failed, {} events are kept and waiting; retrying after 1, 2, 4, 8 minutes, "
        "then every 10: {}",
        r.Waiting, r.Err.error().message));
  }
}

std::string UploadSummary(const feedback::Uploader& u) {
  if (u.URL.empty()) return "off";
  feedback::UploadStatus s = u.Status();
  std::string out = fmt::format("on, {} uploaded, {} waiting", s.Uploaded, s.Waiting);
  if (s.Failures <= 0) {
    // The zero time stands for no upload so far.
    out += s.LastSuccess != tf::Time{} ? " (last upload " + local_minute(s.LastSuccess) + ")"
                                       : " (no upload yet)";
  } else {
    out += fmt::format("; server not reached since {} ({}), retrying", local_minute(s.FailingSince),
                       s.LastError);
  }
  return out + ". See: rookhollow feedback --preview";
}

// The zero time means that no digest is known to have been sent. A missing file, an empty one and
// one that holds no plain number all give it, because second 0 of the Unix epoch is the same value
// as a default Time.
tf::Time LastDigest(const std::string& data_dir) {
  auto text = base::fs::ReadFile(base::filepath::Join({data_dir, kLastDigestFile}), 1 << 16);
  if (!text) return {};
  std::string_view s = str::TrimSpace(*text);
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), secs);
  // from_chars stops at the first character that does not belong to the number, so the end is
  // checked as well: 123abc would otherwise read as 123.
  if (ec != std::errc{} || end != s.data() + s.size()) secs = 0;
  return tf::FromUnix(secs);
}

feedback::Digest BuildDigest(const std::string& data_dir, const config::Config& cfg,
                             const std::string& ioc_version, const std::string& os,
                             const std::string& host, tf::Time since) {
  journal::Filter f;
  f.Since = since;
  f.WithArchives = true;
  std::vector<journal::Event> events = journal::Read(data_dir, f);
  std::string id = feedback::MachineID(data_dir);
  feedback::Digest d =
      feedback::BuildDigest(events, id, ProgramVersion(), os, ioc_version, since, tf::Now());
  // The host name is put into the digest only when the settings ask for it.
  if (cfg.FeedbackIdentify) d.Host = host;
  return d;
}

// Sends the digest when one is due. The guard calls this hourly, and the stored stamp is what
// holds it to one a day. The stamp is written only after a successful send.
void PostDigest(const std::string& data_dir, const config::Config& cfg,
                const std::string& ioc_version, const std::string& os, const std::string& host,
                const std::string& home, const FeedbackLogFn& log) {
  if (cfg.FeedbackURL.empty()) return;
  tf::Time last = LastDigest(data_dir);
  tf::Time now = tf::Now();
  // A stamp ahead of the clock (set back since) makes the digest due, not put off until then.
  const auto age = last != tf::Time{} ? tf::AgeOf(last, now) : std::nullopt;
  // A digest sent 23 hours ago ends the call here; at exactly 24 hours the next one is due.
  if (age && *age < kDay) return;
  tf::Time since = now - kDay;
  // Closes the gap after a pause: a digest last sent 3 days ago makes this one cover those 3 days.
  // Without a believable stamp, or with one older than 7 days, only the last 24 hours are covered.
  if (age && *age <= 7 * kDay) since = last;
  feedback::Digest d = BuildDigest(data_dir, cfg, ioc_version, os, host, since);
  if (auto s = feedback::Post(cfg.FeedbackURL, d, RedactorFor(home, host)); !s) {
    log("feedback digest not sent: " + s.error().message);
    // The stamp stays as it was, so the digest is still due and the next turn tries again.
    return;
  }
  (void)base::fs::WriteAtomic(base::filepath::Join({data_dir, kLastDigestFile}),
                              std::to_string(tf::Unix(tf::Now())), 0600);
  log(fmt::format("feedback digest sent ({} events, no paths or command lines)", d.Events));
}

std::string FeedbackSummary(const Ctx& c) {
  std::string out = fmt::format("Rookhollow {} on {}/{} ({})\n", ProgramVersion(),
                                update::TargetOS(), update::TargetArch(), c.P.DisplayName());
  out += fmt::format("indicators: {} ({})\n", c.I ? c.I->Version : "", c.I ? c.I->Source : "");
  guard::HeartbeatStatus hb = guard::ReadHeartbeat(c.DataDir);
  // A heartbeat may be missing, for instance when the guard has not run with this data folder; its
  // fields are read only inside this branch.
  if (hb.HB) {
    out +=
        fmt::format("guard: alive={} phase={} age={}s version={} real-time={} repos={}\n", hb.Alive,
                    hb.HB->Phase, std::chrono::duration_cast<std::chrono::seconds>(hb.Age).count(),
                    hb.HB->Version, hb.HB->Realtime, hb.HB->Repos);
  } else {
    out += "guard: no heartbeat\n";
  }
  out += fmt::format("service: {}\n", service::New(c.P, c.DataDir).Status());
  out += fmt::format("firewall: {}\n", netblock::NetBlocker{.P = c.P, .I = c.I}.Describe());
  out += fmt::format("policy: action={} auto_kill={} prompt={} deep={} realtime={}\n", c.Cfg.Action,
                     c.Cfg.AutoKill, c.Cfg.Prompt, c.Cfg.Deep, c.Cfg.Realtime);
  // Only the number of roots is written, not their paths.
  out += fmt::format("roots: {}\n", c.Cfg.Roots([&c] { return c.P.CommonProjectDirs(); }).size());
  return out;
}

std::chrono::milliseconds FeedbackDigestInterval(const config::Config& cfg) {
  // Without feedback_url the interval is zero. Otherwise the task comes hourly, more often than a
  // digest is due, so that a failed send is repeated within about an hour and not a day later.
  return cfg.FeedbackURL.empty() ? std::chrono::milliseconds(0) : std::chrono::milliseconds(1h);
}

void FeedbackDigestTask(guard::Guard& g) {
  auto i = g.Indicators();
  PostDigest(g.DataDir, g.Cfg, i ? i->Version : "", g.P.OS, g.P.Hostname, g.P.Home,
             [&g](const std::string& m) { g.Log(m); });
}

std::chrono::milliseconds EventUploadInterval(const config::Config& cfg) {
  // A short interval is enough here because EventUploadTask asks Due first; that test spaces out
  // the real attempts.
  return cfg.UploadURL.empty() ? std::chrono::milliseconds(0) : std::chrono::milliseconds(1min);
}

void EventUploadTask(guard::Guard& g) {
  feedback::Uploader up = NewUploader(g.DataDir, g.Cfg, g.P.Home, g.P.Hostname, g.P.OS);
  // Due is asked first, so the flag is taken only when an upload really starts. In the other
  // order, each turn that is not due would have to give it back.
  if (!up.Due(tf::Now()) || !TryTakeJobBusy()) return;
  try {
    // The upload runs on a thread of its own, so a slow server does not hold up the guard's turn.
    // The uploader is moved into the thread, but g is only referenced and has to outlive it.
    std::thread([up = std::move(up), &g] {
      try {
        UploadEvents(up, [&g](const std::string& m) { g.Log(m); });
      } catch (...) {
        // A failing upload must not take the guard down; the next turn tries again.
      }
      // Stands after the inner catch, so the flag taken on the guard's thread is given back
      // whether the upload succeeded or threw.
      ReleaseJobBusy();
    }).detach();
  } catch (...) {
    ReleaseJobBusy();  // the thread could not be started
  }
}

int CmdFeedback(const Args& args) {
  FlagSet fs("feedback",
             "[--days N] [--out FILE] [--no-redact] | --false-positive PATH [--note TEXT] | "
             "--digest | --preview | --upload");
  int64_t* days = fs.Int("days", 14, "how many days of activity to include");
  std::string* out =
      fs.String("out", "", "write the bundle to `FILE` (default: ./rookhollow-feedback-DATE.zip)");
  bool* no_redact =
      fs.Bool("no-redact", false, "keep paths, user and host names (secrets are still masked)");
  std::string* fp = fs.String("false-positive", "", "record that the finding on `PATH` was wrong");
  std::string* note = fs.String("note", "", "with --false-positive: what the file really is");
  bool* want_digest =
      fs.Bool("digest", false, "print the daily digest that feedback_url would receive");
  bool* want_preview =
      fs.Bool("preview", false,
              "show the next redacted events that upload_url would receive, without sending");
  bool* want_upload = fs.Bool("upload", false, "send the waiting events to upload_url now");
  if (!ParseNoArgs(fs, args)) return 2;
  const std::vector<std::string> modes = {"false-positive", "preview", "upload", "digest"};
  if (!fs.Exclusive(modes)) return 2;
  // The bundle options make no sense with the other modes, so each pair is refused: --preview with
  // --days, for example, is an error instead of an ignored option.
  for (const auto& mode : modes) {
    for (const char* bundle_option : {"days", "out", "no-redact"}) {
      if (!fs.Exclusive({mode, bundle_option})) return 2;
    }
  }
  if (!fs.Requires("note", "false-positive")) return 2;
  if (!fs.NonEmpty({"out", "false-positive", "note"})) return 2;
  const bool bundle_mode = fp->empty() && !*want_preview && !*want_upload && !*want_digest;
  if (bundle_mode) {
    // The default bundle goes into the current folder.
    if (auto ok = out->empty() ? CheckOutputFolder(".", "--out FILE") : CheckOutputPath("--out", *out); !ok) {
      InputError(ok.error().message);
      return 2;
    }
  }

  Ctx c = MustCtx();
  // The digest and the preview print JSON: their console lines go to standard error.
  const bool data_out =
      fp->empty() && (*want_preview || (!*want_upload && *want_digest) || *out == "-");
  ui::UI u = ui::New(false, false, data_out ? ui::Stderr() : ui::Stdout());
  journal::JournalPtr j = OpenJournal(c);

  if (!fp->empty()) return false_positive(u, c, j.get(), *fp, *note);
  if (*want_preview) return preview(u, c);
  if (*want_upload) return upload_now(u, c);
  if (*want_digest) return digest(u, c);
  return bundle(u, c, *out, *days, *no_redact);
}

void RegisterFeedbackCommand() {
  Register("feedback", "bundle this machine's activity for analysis, or report a false positive",
           CmdFeedback);
  // The marker builds its uploader anew on each call, so it follows the folder and settings of the
  // context it is given.
  HistoryUploadMarker() = [](const Ctx& c, std::vector<journal::Event>& events) {
    ViewUploader(c.DataDir, c.Cfg).Mark(events);
  };
  // Both tasks are registered whatever the settings; their interval functions answer zero when the
  // matching address is not set.
  GuardHooks.Periodic.push_back(
      guard::PeriodicTask{"feedback-digest", FeedbackDigestInterval, FeedbackDigestTask});
  GuardHooks.Periodic.push_back(
      guard::PeriodicTask{"event-upload", EventUploadInterval, EventUploadTask});
}

}  // namespace rookhollow::cli
