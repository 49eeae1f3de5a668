// The guided screens of the GitHub clean-up: sign in, choose repositories, check them (a dry
// run), review what was found and, after a confirmation, fix and push. The model holds the
// screen state and every key; the rendering is in view.cpp; all real work is done by the
// clean-up session behind the six backend operations.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.h"
#include "ghclean/ghclean.h"
#include "github/github.h"
#include "remediate/remediate.h"
#include "tui/runtime.h"

namespace rookhollow::tui {

// The smallest window the screens are drawn in; a smaller one gets a short notice instead.
inline constexpr int kMinWidth = 40;
inline constexpr int kMinHeight = 10;

// The current screen.
enum screen : int {
  signInScreen = 0,
  chooseScreen = 1,
  runScreen = 2,
  reportScreen = 3,
  confirmScreen = 4
};

// What listRepos answers: the repositories, an origin map (lower-case full name to "local
// clone" or "public"; absent for a token account) and an error text ("" for none).
struct repoListing {
  std::vector<github::Repo> repos;
  std::optional<std::map<std::string, std::string>> from;
  std::string err;
};

// The six operations the screens drive.
struct backend {
  std::function<std::vector<ghclean::Account>(const remediate::Context&)> accounts;
  std::function<base::Result<std::string>(const remediate::Context&, const std::string& token)>
      viewer;
  std::function<repoListing(const remediate::Context&, const ghclean::Account&)> listRepos;
  std::function<std::vector<remediate::Result>(const remediate::Context&, const ghclean::Account&,
                                               const std::vector<github::Repo>&, bool apply,
                                               const ghclean::EventFunc&)>
      run;
  std::function<std::map<std::string, std::string>()> local;
  std::function<std::map<std::string, ghclean::History>()> history;
  // Where a token for the API host is made.
  std::string tokenPage = "https://github.com/settings/personal-access-tokens/new";
};

// The backend bound to a session and a finder of local repository folders.
backend live(std::shared_ptr<ghclean::Session> session,
             std::function<std::vector<std::string>()> repoDirs);

// Messages of the screens.
struct accountsMsg {
  std::vector<ghclean::Account> accounts;
};
struct viewerMsg {
  std::string login;
  std::string err;        // "" for none
  bool rejected = false;  // GitHub refused the token (github::IsRejected)
};
struct reposMsg {
  std::vector<github::Repo> repos;
  std::optional<std::map<std::string, std::string>> from;
  std::map<std::string, std::string> local;
  std::string err;
};
struct eventMsg {
  ghclean::Event e;
};
struct passDoneMsg {
  std::vector<remediate::Result> results;
};

using Msg = std::variant<std::monostate, KeyMsg, WindowSizeMsg, SpinnerTickMsg, accountsMsg,
                         viewerMsg, reposMsg, eventMsg, passDoneMsg>;
using Command = Cmd<Msg>;

// One repository of the current pass.
struct row {
  github::Repo repo;
  bool started = false;
  std::vector<remediate::Branch> branches;
  std::shared_ptr<remediate::Result> res;
};

// The pass task: its thread and its queue of 64 messages.
struct passTask {
  std::shared_ptr<Queue<Msg>> events;
  std::thread thread;
  ~passTask();
};

class model {
 public:
  using Msg = tui::Msg;

  explicit model(backend be);
  model(const model&) = delete;
  model& operator=(const model&) = delete;
  ~model();

  Command Init();
  Command Update(const Msg& msg);
  // The whole screen; stores the clamped report scroll back.
  std::vector<Line> View();

  // Ends the pass task: cancels, closes its queue and waits for the thread.
  void EndPass();

  // Fields, all owned by the event loop.
  backend be;
  std::shared_ptr<remediate::Context> ctx;
  std::function<void()> cancel;
  int w = 0, h = 0;
  screen scr = signInScreen;
  Spinner spin;
  std::string busy;
  std::string err;
  std::vector<ghclean::Account> accounts;
  int acct = 0;
  int signing = -1;
  bool pasting = false;
  TextInput input;
  std::string token;
  std::string login;
  ghclean::Account me;
  std::vector<github::Repo> all;
  bool forks = false, archived = false;
  TextInput filter;
  bool filtering = false;
  std::set<std::string> picked;
  std::map<std::string, std::string> from;
  TextInput add;
  bool adding = false;
  std::map<std::string, ghclean::History> history;
  std::string hint;
  std::map<std::string, std::string> local;
  int cur = 0;
  bool apply = false;
  std::vector<github::Repo> passRepos;
  std::vector<row> rows;
  int at = 0;
  std::string logLine;
  std::shared_ptr<passTask> events;
  bool stopping = false;
  std::chrono::steady_clock::time_point started;
  ghclean::Summary sum;
  std::vector<remediate::Result> results;
  std::vector<github::Repo> todo;
  int todoBranches = 0;
  bool final = false;
  int scroll = 0;
  bool interrupted = false;
  int code = 0;

  // The clock of the run screen (tests fix it).
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };

  // --- helpers, public for the package's tests ---
  std::vector<int> visible() const;  // indices into all
  std::vector<github::Repo> selection() const;
  int body_height() const;
  int report_page() const;

  // Views (view.cpp).
  std::vector<Line> header(int width) const;
  std::pair<std::vector<Line>, std::string> view_token() const;
  std::pair<std::vector<Line>, std::string> view_repos() const;
  std::pair<std::vector<Line>, std::string> view_run() const;
  std::pair<std::vector<Line>, std::string> view_report();
  std::pair<std::vector<Line>, std::string> view_confirm() const;
  std::vector<Line> report_lines() const;
  Line waiting() const;
  Line earlier(const github::Repo& r) const;
  std::string origin_tag(const github::Repo& r) const;
  std::pair<Line, Line> row_text(const row& r, bool current) const;

 private:
  Command key(const KeyMsg& k);
  Command key_token(const KeyMsg& k);
  Command key_repos(const KeyMsg& k);
  Command key_report(const KeyMsg& k);
  Command key_confirm(const KeyMsg& k);
  Command sign_in(int index, std::string tok);
  Command choose_account();
  Command load_repos();
  Command wait_for();
  Command start_pass(bool apply_, std::vector<github::Repo> repos);
  Command leave();
  void on_viewer(const viewerMsg& m, Command& out);
  void on_repos(const reposMsg& m);
  void on_event(const ghclean::Event& e);
  void report(std::vector<remediate::Result> res);
  void add_repo(const std::string& name);
  void close_add();
  std::string busy_after_sign_in() const;
};

// --- view helpers (view.cpp), public for the package's tests ---

// The fixed styles.
extern const Style strongStyle, dimStyle, goodStyle, badStyle, warnStyle, accentStyle, badgeStyle;
Line strong(std::string s);
Line dim(std::string s);
Line good(std::string s);
Line bad(std::string s);
Line warn(std::string s);
Line accent(std::string s);

// "1 branch", "2 branches".
std::string count(int64_t n, std::string_view one, std::string_view many);
Line rule(int n);
Line style_keys(std::string_view text);
std::vector<std::string> wrap_keys(std::string_view text, int limit);
std::string repo_tag(const github::Repo& r);
std::string tilde(std::string_view path);
std::string when(std::string_view text);
std::pair<Line, Line> result_text(const remediate::Result& r);
std::string clock(std::chrono::nanoseconds d);
struct tile {
  std::string label;
  int64_t number = 0;
  Style style;
};
std::optional<std::vector<Line>> tiles(int width, const std::vector<tile>& ts);

// ---------------------------------------------------------------------------------------------

struct RunResult {
  int code = 0;
  base::Status err;  // the screens could not run
};

// Runs the guided screens over the session on the alternate screen until they quit. When a
// stopped pass ended the program, prints the stopped line on `out` after the screen is gone.
RunResult Run(ghclean::Session session, std::function<std::vector<std::string>()> repoDirs);

// The same over a given backend and terminal (tests).
RunResult RunWith(backend be, Terminal& term, std::ostream& out);

}  // namespace rookhollow::tui
