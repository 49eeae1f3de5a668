// Journal reading: an event that decodes writes back as a line that decodes to the same event,
// and a journal file (plain or gzip) yields exactly the lines that decode and have a kind, in
// order, numbered from 0.
//
// Input: journal lines.

#include "journal/journal.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/gzip.h"
#include "base/json.h"
#include "fuzz/fuzz.h"

namespace {

namespace fz = rookhollow::fuzz;
namespace json = rookhollow::base::json;
namespace journal = rookhollow::journal;
using fz::Q;

// Compares events through the line they are written as, which covers all that ToJson puts out in
// one string comparison. expected_events builds the reference list by decoding the text line by
// line. Each of its events must survive check_round_trip, and check_file then holds ReadFile to
// the same list twice, for the plain file and for its compressed copy.
std::string line_of(const journal::Event& e) { return json::Marshal(journal::ToJson(e)); }

void check_round_trip(const journal::Event& e) {
  const std::string line = line_of(e);
  auto back = journal::ParseEvent(line);
  RH_CHECK(back.has_value(), "a written event does not read: " + Q(line));
  RH_CHECK(line_of(*back) == line,
           "event changed on a round trip: " + Q(line) + " reads as " + Q(line_of(*back)));
  // A field that ToJson left out would be missing from both lines and go unnoticed above, so these
  // fields are compared directly. Of Data only the size is compared.
  RH_CHECK(back->Kind == e.Kind && back->TS == e.TS && back->Title == e.Title &&
               back->Path == e.Path && back->PID == e.PID && back->OK == e.OK &&
               back->Evidence == e.Evidence && back->Data.size() == e.Data.size(),
           "event fields changed on a round trip: " + Q(line));
}

std::vector<journal::Event> expected_events(std::string_view text) {
  std::vector<journal::Event> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A line that fails to decode or has no kind is passed over and the walk goes on, so a bad
    // line costs only itself.
    if (auto e = journal::ParseEvent(line); e && !e->Kind.empty()) out.push_back(*e);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

void check_file(const std::string& path, const std::vector<journal::Event>& want) {
  const std::vector<journal::Event> got = journal::ReadFile(path);
  // The sizes must agree first, since the loop indexes want by the positions of got.
  RH_CHECK(got.size() == want.size(), path + ": " + std::to_string(got.size()) + " events read, " +
                                          std::to_string(want.size()) + " lines decode");
  for (size_t i = 0; i < got.size(); ++i) {
    // Line counts the events kept, not the lines of the text: after one bad line the next good one
    // still gets 0.
    RH_CHECK(got[i].Line == static_cast<int64_t>(i) && got[i].File == journal::ArchiveName(path),
             "event position");
    RH_CHECK(!got[i].Uploaded.has_value(), "the uploaded mark was read from the file");
    journal::Event w = want[i];
    // ParseEvent may have filled Uploaded from the text while ReadFile must leave it unset, so the
    // mark is cleared in a copy before the comparison.
    w.Uploaded.reset();
    RH_CHECK(line_of(got[i]) == line_of(w), "event " + std::to_string(i) + " differs");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string_view text = fz::Text(data, size);
  const std::vector<journal::Event> want = expected_events(text);
  for (const auto& e : want) {
    check_round_trip(e);
    // The filter is made from the event's own values, and its answer is not checked.
    journal::Filter f{.Kinds = {e.Kind},
                      .MinSeverity = rookhollow::findings::Severity::kHigh,
                      .Since = e.Time(),
                      .Text = e.Title};
    (void)f.match(e);
  }

  const std::string plain = fz::Scratch() + "/journal.jsonl";
  fz::WriteFile(plain, text);
  check_file(plain, want);
  auto gz = rookhollow::base::gzip::Compress(text);
  RH_CHECK(gz.has_value(), "Compress failed");
  const std::string packed = fz::Scratch() + "/journal-20260101-000000000.jsonl.gz";
  fz::WriteFile(packed, *gz);
  check_file(packed, want);
  return 0;
}
