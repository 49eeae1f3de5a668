/*
 * Gathers diagnostic data into a zip archive and writes it to a file or to standard output.
 * WriteBundle opens the destination first, so an unusable path fails before anything is read, then
 * collects the journal events, the ends of the guard log and the latest report, and the caller's
 * summary and settings. If a Redactor is given, each member is masked before build_zip packs them
 * all in memory. The finished archive is then written in one step, and later failures pass through
 * one cleanup that closes the file.
 */
#include "feedback/bundle.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "journal/journal.h"

namespace rookhollow::feedback {
namespace {

namespace json = base::json;
namespace tf = base::timefmt;

// The README text names this number too, so both have to change together.
constexpr size_t kGuardLogLines = 2000;
constexpr size_t kReportLines = 100000;
// Members carry a fixed DOS time (1980-01-01 00:00) instead of the time they were written.
constexpr zip_uint16_t kDosDate = (1 << 5) | 1;
// A DOS date holds the years since 1980 from bit 9, the month from bit 5 and the day in the low
// five bits, so the 33 above is January 1, 1980.
constexpr zip_uint16_t kDosTime = 0;

// The four placeholders are filled in order by WriteBundle. The text is formatted through
// fmt::runtime, so a mismatch with the arguments shows only at run time, as an exception.
constexpr std::string_view kReadme =
    "Rookhollow feedback bundle, created {}\n\nPeriod: since {}\nEvents: {}\nRedacted: {} (home "
    "folder -> ~, user and host names removed, token-shaped strings masked)\n\njournal.jsonl      "
    "every finding, action, decision, sweep, update and error in the period\nguard.log          "
    "the last 2000 lines of the guard's log\nlatest-report.json the most recent full scan "
    "report\nconfig.json        settings (webhook, feedback and upload URLs and keys "
    "masked)\nsummary.txt        version, system and protection status\n";

std::string errno_text(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// A JSON document masked value by value (so it stays valid JSON); other text as a whole.
std::string mask_member(const std::string& content, const Redactor& red) {
  auto doc = json::Parse(content);
  // A lone JSON string or number also parses, but is masked as plain text.
  if (doc && (doc->is_object() || doc->is_array())) {
    std::string out = json::Dump(red.JSON(*doc), {.indent = "  "});
    if (content.ends_with("\n")) out += "\n";
    return out;
  }
  return red.Text(content);
}

// Sources are reference counted in libzip; this gives up one reference.
struct SourceDeleter {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

std::string zip_error_text(zip_error_t* e) {
  const char* s = zip_error_strerror(e);
  return s != nullptr ? s : "zip error";
}

// The archive of the members, built in memory.
base::Result<std::string> build_zip(
    const std::vector<std::pair<std::string, std::string>>& members) {
  zip_error_t err;
  zip_error_init(&err);
  std::unique_ptr<zip_source_t, SourceDeleter> target(
      zip_source_buffer_create(nullptr, 0, 0, &err));
  if (!target) {
    std::string msg = zip_error_text(&err);
    zip_error_fini(&err);
    return base::Fail("zip: " + msg);
  }
  zip_t* za = zip_open_from_source(target.get(), ZIP_TRUNCATE, &err);
  if (za == nullptr) {
    std::string msg = zip_error_text(&err);
    zip_error_fini(&err);
    return base::Fail("zip: " + msg);
  }
  zip_error_fini(&err);
  // A successful open hands the reference to the archive, which drops it on close or discard. The
  // extra one keeps the buffer alive for reading after zip_close and for `target` to release.
  // After a failed open `target` still holds the only one, so this must come after the check.
  zip_source_keep(target.get());
  for (const auto& [name, data] : members) {
    // With 0 as the last argument libzip neither copies nor frees the data. It is read only during
    // zip_close, so `members` must stay unchanged until then.
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    zip_int64_t idx = src ? zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
    if (idx < 0) {
      // The message belongs to the archive and is copied before the discard. A source that could
      // not be added is still ours to free; once added it belongs to the archive.
      std::string msg = zip_strerror(za);
      if (src) zip_source_free(src);
      zip_discard(za);
      return base::Fail(fmt::format("zip: adding {}: {}", name, msg));
    }
    auto i = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(za, i, kDosTime, kDosDate, 0) != 0) {
      std::string msg = zip_strerror(za);
      zip_discard(za);
      return base::Fail(fmt::format("zip: adding {}: {}", name, msg));
    }
  }
  if (zip_close(za) != 0) {
    std::string msg = zip_strerror(za);
    // A failed zip_close leaves the archive open, so it still has to be discarded.
    zip_discard(za);
    return base::Fail("zip: " + msg);
  }
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(target.get(), &st) != 0 || zip_source_open(target.get()) != 0) {
    return base::Fail("zip: " + zip_error_text(zip_source_error(target.get())));
  }
  std::string out(static_cast<size_t>(st.size), '\0');
  zip_int64_t n = zip_source_read(target.get(), out.data(), st.size);
  zip_source_close(target.get());
  // The buffer was sized from the stat, so fewer bytes would leave zeros at the end of the
  // archive.
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) return base::Fail("zip: short read");
  return out;
}

}  // namespace

// The final newlines are trimmed before splitting so that they do not count as lines: "a\nb\nc\n"
// with n = 2 gives "b\nc\n". An unreadable file gives "", which WriteBundle leaves out, while an
// empty one gives "\n".
std::string tail_lines(const std::string& path, size_t n) {
  auto data = base::fs::ReadFile(path);
  if (!data) return "";
  std::string_view text = base::strings::TrimRight(*data, "\n");
  std::vector<std::string_view> lines = base::strings::Split(text, "\n");
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<ptrdiff_t>(n));
  return base::strings::Join(lines, "\n") + "\n";
}

base::Result<Bundle> WriteBundle(const std::string& out_path, const std::string& data_dir,
                                 std::string_view summary, std::string_view settings,
                                 const std::optional<Redactor>& red, tf::Time since,
                                 bool keep_existing) {
  const bool to_stdout = out_path == "-";
  int fd = STDOUT_FILENO;
  if (!to_stdout) {
    // With keep_existing an existing file makes the open fail; otherwise its content is discarded
    // here.
    fd = ::open(out_path.c_str(),
                O_WRONLY | O_CREAT | O_CLOEXEC | (keep_existing ? O_EXCL : O_TRUNC), 0600);
    if (fd < 0) return base::Fail(errno_text("open", out_path, errno));
    ::fchmod(fd, 0600);  // an existing file keeps its mode on open
  }
  // Closes what was opened; on a failure removes the file this call created.
  const auto finish = [&](base::Status st) -> base::Status {
    // The close runs even after an earlier failure, but its error is reported only if there was
    // none before.
    if (!to_stdout && ::close(fd) != 0 && st) st = base::Fail(errno_text("close", out_path, errno));
    // O_EXCL guarantees that this call created the file. Without it the path may have existed
    // before, so it is not removed.
    if (!st && !to_stdout && keep_existing) ::unlink(out_path.c_str());
    return st;
  };

  journal::Filter f;
  f.Since = since;
  f.WithArchives = true;
  std::vector<journal::Event> events = journal::Read(data_dir, f);

  std::string journal_text;
  for (const auto& e : events) {
    json::Json v = journal::ToJson(e);
    // Events are masked value by value before being written as one JSON object per line, which is
    // why `add` does not mask the journal again.
    journal_text += json::Dump(red ? red->JSON(v) : v) + "\n";
  }
  // "Redacted" tells whether identity is masked: it reads "false" also for a Redactor that masks
  // other things only.
  std::string readme = fmt::format(fmt::runtime(kReadme), tf::RFC3339(tf::Now()),
                                   tf::Format(since, "2006-01-02 15:04"), events.size(),
                                   red && red->MasksIdentity() ? "true" : "false");
  std::string guard_log = tail_lines(base::filepath::Join({data_dir, "guard.log"}), kGuardLogLines);
  std::string report =
      tail_lines(base::filepath::Join({data_dir, "reports", "latest.json"}), kReportLines);

  Bundle b;
  b.Path = out_path;
  b.Events = static_cast<int64_t>(events.size());
  std::vector<std::pair<std::string, std::string>> members;
  auto add = [&](std::string name, std::string content, bool is_journal, bool structured) {
    // Empty content adds no member and no name, so Files lists what the archive holds, in the same
    // order.
    if (content.empty()) return;
    if (red && !is_journal) content = structured ? mask_member(content, *red) : red->Text(content);
    b.Files.push_back(name);
    members.emplace_back(std::move(name), std::move(content));
  };
  add("README.txt", readme, false, false);
  add("summary.txt", std::string(summary), false, false);
  add("journal.jsonl", std::move(journal_text), true, false);
  add("guard.log", std::move(guard_log), false, false);
  add("latest-report.json", std::move(report), false, true);
  add("config.json", std::string(settings), false, true);

  auto zip = build_zip(members);
  // The archive error goes through `finish` too, so the descriptor is closed and a newly created
  // file removed.
  if (!zip) return std::unexpected(finish(std::unexpected(zip.error())).error());
  if (auto st = finish(base::fs::WriteAll(fd, out_path, *zip)); !st) {
    return std::unexpected(st.error());
  }
  return b;
}

}  // namespace rookhollow::feedback
