// Line appends on a full disk and after a torn line, and stored-file writers meeting a FIFO: the
// shared primitives (fs::AppendFile, rotate::AppendLocked, fs::WriteFile, fs::WriteAtomic).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/rotate.h"
#include "support/size_limit.h"

namespace fs = rookhollow::base::fs;
namespace rotate = rookhollow::base::rotate;

namespace {

using Appender = std::function<bool(const std::string& path, const std::string& data)>;

struct Primitive {
  const char* name;
  Appender append;
};

const std::vector<Primitive>& Primitives() {
  static const std::vector<Primitive> list = {
      {"AppendFile",
       [](const std::string& p, const std::string& d) { return fs::AppendFile(p, d).has_value(); }},
      {"AppendLocked",
       [](const std::string& p, const std::string& d) {
         return rotate::AppendLocked(p, d, 0600, 0).has_value();
       }},
  };
  return list;
}

using rookhollow::testing::WithSizeLimit;

std::string Slurp(const std::string& path) { return fs::ReadFile(path).value_or("<unreadable>"); }

class AppendTest : public ::testing::Test {
 protected:
  fs::TempDir dir_;
  std::string P(const std::string& name) const { return dir_.path() + "/" + name; }
};

// A write cut short by the size limit is taken back: the file keeps what it held, the call
// fails, and the next append is a whole line of its own. The same holds when the file already
// ended inside a line (an append torn by a crash): the next line starts on a new line.
TEST_F(AppendTest, ShortWriteLeavesNoFragment) {
  const std::string line = R"({"kind":"finding","title":"a line of some length"})"
                           "\n";
  const std::string next = R"({"kind":"action","title":"next"})"
                           "\n";
  struct Start {
    const char* name;
    std::string text;
  };
  const std::vector<Start> starts = {
      {"empty", ""},
      {"whole lines", "{\"kind\":\"one\"}\n{\"kind\":\"two\"}\n"},
      {"torn line", "{\"kind\":\"one\"}\n{\"kind\":\"tw"},
  };
  int n = 0;
  for (const auto& prim : Primitives()) {
    for (const auto& start : starts) {
      const off_t size = static_cast<off_t>(start.text.size());
      for (off_t room : {off_t{0}, off_t{1}, off_t{10}, static_cast<off_t>(line.size() - 1)}) {
        SCOPED_TRACE(std::string(prim.name) + ", " + start.name + ", room " + std::to_string(room));
        const std::string path = P("f" + std::to_string(++n) + ".jsonl");
        if (!start.text.empty()) {
          ASSERT_TRUE(fs::WriteFile(path, start.text));
        }
        EXPECT_EQ(WithSizeLimit(size + room, [&] { return prim.append(path, line); }), 1)
            << "the failed append is reported";
        EXPECT_EQ(Slurp(path), start.text) << "nothing of the failed append stays";

        ASSERT_TRUE(prim.append(path, next));
        const std::string torn_fix =
            !start.text.empty() && start.text.back() != '\n' ? std::string("\n") : std::string();
        EXPECT_EQ(Slurp(path), start.text + torn_fix + next);
      }
    }
  }
}

// An append that fits is one whole line, with no line feed added to a file that ends in one.
TEST_F(AppendTest, AppendThatFitsIsUnchanged) {
  for (const auto& prim : Primitives()) {
    SCOPED_TRACE(prim.name);
    const std::string path = P(std::string(prim.name) + ".log");
    ASSERT_TRUE(prim.append(path, "one\n"));
    EXPECT_EQ(WithSizeLimit(8, [&] { return prim.append(path, "two\n"); }), 0);
    EXPECT_EQ(Slurp(path), "one\ntwo\n");
  }
}

// Every writer of a stored file meets a FIFO (with no reader, and with one) or a link where the
// file should be: it fails at once, naming the file, and leaves the FIFO alone. A child with an
// alarm turns a writer that blocks into a failure instead of a hung test.
TEST_F(AppendTest, WritersRefuseAFifoInsteadOfWaiting) {
  struct Writer {
    const char* name;
    std::function<rookhollow::base::Status(const std::string&)> write;
  };
  const std::vector<Writer> writers = {
      {"AppendFile", [](const std::string& p) { return fs::AppendFile(p, "x\n"); }},
      {"AppendLocked", [](const std::string& p) { return rotate::AppendLocked(p, "x\n"); }},
      {"WriteFile", [](const std::string& p) { return fs::WriteFile(p, "x\n"); }},
      {"OpenStored",
       [](const std::string& p) -> rookhollow::base::Status {
         auto fd = fs::OpenStored(p, O_WRONLY | O_APPEND);
         if (!fd) return std::unexpected(fd.error());
         return {};
       }},
  };
  int n = 0;
  for (const auto& w : writers) {
    for (bool reader : {false, true}) {
      SCOPED_TRACE(std::string(w.name) + (reader ? ", FIFO with a reader" : ", FIFO"));
      const std::string path = P("fifo" + std::to_string(++n));
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      // A reader that never reads: an open for writing would succeed and a write might block.
      int rd = reader ? open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
      pid_t pid = fork();
      if (pid == 0) {
        alarm(20);
        auto s = w.write(path);
        _exit(!s && s.error().message == "open " + path + ": not a regular file" ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      if (rd >= 0) close(rd);
      ASSERT_TRUE(WIFEXITED(status)) << "the writer hung (killed by the alarm)";
      EXPECT_EQ(WEXITSTATUS(status), 0);
      struct stat st {};
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
  }
  // A FIFO at the temporary name of an atomic write is passed over (another temp name is
  // taken), never waited on; one at the name itself is replaced by the rename.
  ASSERT_EQ(mkfifo(P("state.json.tmp").c_str(), 0600), 0);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    _exit(fs::WriteAtomic(P("state.json"), "{}") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the atomic write hung";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat tmp_st {};
  ASSERT_EQ(lstat(P("state.json.tmp").c_str(), &tmp_st), 0);
  EXPECT_TRUE(S_ISFIFO(tmp_st.st_mode));
  ASSERT_EQ(unlink(P("state.json.tmp").c_str()), 0);
  ASSERT_EQ(unlink(P("state.json").c_str()), 0);
  ASSERT_EQ(mkfifo(P("state.json").c_str(), 0600), 0);
  ASSERT_TRUE(fs::WriteAtomic(P("state.json"), "{}"));
  EXPECT_EQ(Slurp(P("state.json")), "{}");

  // Appenders to our own files do not write through a link either.
  ASSERT_TRUE(fs::WriteFile(P("target"), "t\n"));
  ASSERT_EQ(symlink(P("target").c_str(), P("link.jsonl").c_str()), 0);
  for (const auto& prim : Primitives()) {
    SCOPED_TRACE(prim.name);
    EXPECT_FALSE(prim.append(P("link.jsonl"), "x\n"));
  }
  EXPECT_EQ(Slurp(P("target")), "t\n");
}

}  // namespace
