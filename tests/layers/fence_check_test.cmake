# The fence check on a copy of the scanner and its helpers: the tree as it is passes; each
# planted text below is added alone to a file of the copy and must pass or fail as its case
# says. In a planted text "@SEMI@" stands for ";" (which would split the list of cases), and in
# a failure's text "@LINE@" stands for the line the text was planted on.
#   cmake -DSRC=<src> -DCHECK=<check program> -DWORK=<dir> -P fence_check_test.cmake
cmake_minimum_required(VERSION 3.25)

set(check_command ${CHECK} @SRC@)
include(${CMAKE_CURRENT_LIST_DIR}/judge.cmake)

set(failed 0)
judge_tree()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/src)
file(COPY ${SRC}/scan ${SRC}/helpers DESTINATION ${WORK}/src)

set(open "int planted(const char* p) { return ::open(p, 0)@SEMI@ }")
# file | text planted at its end | "pass" or the text the failure must hold
set(cases
    # Calls by path, each kind.
    "scan/rules_editor.cpp|${open}|src/scan/rules_editor.cpp:@LINE@: open(, a call by path"
    "scan/rules_ci.cpp|int planted(const char* p) { return open(p, 0)@SEMI@ }|src/scan/rules_ci.cpp:@LINE@: open("
    "scan/rules_hooks.cpp|FILE* planted(const char* p) { return std::fopen(p, \"r\")@SEMI@ }|src/scan/rules_hooks.cpp:@LINE@: fopen("
    "scan/rules_npm.cpp|int planted(int d) { return ::openat(d, \"a/b\", 0)@SEMI@ }|src/scan/rules_npm.cpp:@LINE@: openat("
    "scan/content.cpp|int planted(int f) { return ::fstatat(AT_FDCWD, \"x\", nullptr, f)@SEMI@ }|src/scan/content.cpp:@LINE@: AT_FDCWD"
    "scan/rules_config.cpp|struct stat planted_st@SEMI@ int planted = stat(\"x\", &planted_st)@SEMI@|src/scan/rules_config.cpp:@LINE@: stat("
    "scan/signatures.cpp|void* planted = opendir(\"x\")@SEMI@|src/scan/signatures.cpp:@LINE@: opendir("
    "scan/rules_assets.cpp|long planted = ::syscall(437, 0, \"x\", 0, 0)@SEMI@|src/scan/rules_assets.cpp:@LINE@: syscall("
    "scan/rules_agent.cpp|auto planted = &::lstat@SEMI@|src/scan/rules_agent.cpp:@LINE@: lstat("
    "scan/walk.cpp|std::ifstream planted(\"x\")@SEMI@|src/scan/walk.cpp:@LINE@: std::ifstream"
    "scan/repo.cpp|bool planted = std::filesystem::exists(\"x\")@SEMI@|src/scan/repo.cpp:@LINE@: std::filesystem"
    "scan/rule.cpp|#include <fstream>|src/scan/rule.cpp:@LINE@: std::fstream"
    "scan/rules_manifest.cpp|bool planted(const std::string& p) { return base::fs::Exists(p)@SEMI@ }|src/scan/rules_manifest.cpp:@LINE@: fs::Exists("
    "scan/rules_propagation.cpp|auto planted = base::fs::ReadDir(\"x\")@SEMI@|src/scan/rules_propagation.cpp:@LINE@: fs::ReadDir("
    "scan/rules_gitlog.cpp|auto planted = base::fs::ReadCappedAt(3, \"a/b\", 1, \"x\", false)@SEMI@|src/scan/rules_gitlog.cpp:@LINE@: fs::ReadCappedAt("
    "scan/rules_git.cpp|auto planted = base::fs::LineReader::Open(\"x\")@SEMI@|src/scan/rules_git.cpp:@LINE@: fs::LineReader::Open("
    "scan/lockfiles.cpp|auto planted = helpers::ReadBytes(\"x\", 1)@SEMI@|src/scan/lockfiles.cpp:@LINE@: helpers::ReadBytes("
    "scan/rules_code.cpp|auto planted = hostfs::Read(\"x\", 1)@SEMI@|src/scan/rules_code.cpp:@LINE@: hostfs::Read("
    "helpers/payload.cpp|auto planted = ReadBytes(\"x\", 1)@SEMI@|src/helpers/payload.cpp:@LINE@: ReadBytes(, a path reader of helpers"
    "scan/rules_iocs.cpp|namespace planted = base::fs@SEMI@|src/scan/rules_iocs.cpp:@LINE@: an alias of base::fs"
    "scan/rules_iocs.cpp|using namespace base::fs@SEMI@|src/scan/rules_iocs.cpp:@LINE@: an alias of base::fs"
    "scan/rules_iocs.cpp|using base::fs::Stat@SEMI@|src/scan/rules_iocs.cpp:@LINE@: using fs::Stat"
    "scan/planted.h|${open}|src/scan/planted.h:@LINE@: open("
    "helpers/planted/deep.cpp|${open}|src/helpers/planted/deep.cpp:@LINE@: open("
    # Spelled so that only a compiler's reading finds the call.
    "scan/rules_editor.cpp|int planted(const char* p) { return ::op\\\nen(p, 0)@SEMI@ }|src/scan/rules_editor.cpp:@LINE@: open("
    "scan/rules_editor.cpp|int planted(const char* p) {\n  return ::open(p,\n               0)@SEMI@ }|open("
    "scan/rules_editor.cpp|int planted = 1'000@SEMI@ int planted2 = ::open(\"'\", 0)@SEMI@|open("
    "scan/rules_editor.cpp|const char* planted = R\"x(\" )\" )x\"@SEMI@ ${open}|open("
    "scan/rules_editor.cpp|/* a comment */ ${open}|open("
    # A marker that does not hold: no reason, or code between it and the call.
    "scan/rules_editor.cpp|${open}  // host path:|open("
    "scan/rules_editor.cpp|// host path: the host's own file\nint planted_x = 0@SEMI@\n${open}|open("
    "scan/rules_editor.cpp|// host paths: not before the file's first code\n${open}|open("
    # Not calls by path.
    "scan/rules_editor.cpp|// ::open(path) and stat(path) are what a rule never calls|pass"
    "scan/rules_editor.cpp|/* fopen(\"x\")\n   opendir(\"x\") */|pass"
    "scan/rules_editor.cpp|const char* planted = \"::open(path) fs::Exists(p)\"@SEMI@|pass"
    "scan/rules_editor.cpp|const char* planted = R\"x(::open(path) \" std::ifstream)x\"@SEMI@|pass"
    "scan/rules_editor.cpp|char planted = '(' @SEMI@ char planted2 = '\\''@SEMI@|pass"
    "scan/rules_editor.cpp|struct Planted { int open(int)@SEMI@ } planted@SEMI@ int planted2 = planted.open(1)@SEMI@|pass"
    "scan/rules_editor.cpp|int planted(int d) { return helpers::OpenEntryAt(d, \"x\")@SEMI@ }|pass"
    "scan/rules_editor.cpp|auto planted(int d) { return base::fs::ReadDirAt(d, \"x\")@SEMI@ }|pass"
    "scan/rules_editor.cpp|struct stat planted {}@SEMI@ int planted2 = ::fstat(3, &planted)@SEMI@|pass"
    # Marked as the host's own files.
    "scan/rules_editor.cpp|${open}  // host path: the process table|pass"
    "scan/rules_editor.cpp|// host path: the user's settings, never below a root\n${open}|pass"
    "scan/rules_editor.cpp|// host path: the user's settings, never below a root\nint planted(const char* p) {\n  return 1 +\n         ::open(p, 0)@SEMI@ }|open("
    "scan/rules_editor.cpp|// host path: the user's settings, never below a root\nbool planted = 1 +\n    base::fs::Exists(\"x\")@SEMI@|pass"
    # The fence's module itself.
    "helpers/fence.cpp|${open}|pass"
    "helpers/folder.cpp|${open}|pass")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 file)
  list(GET parts 1 text)
  list(GET parts 2 want)
  string(REPLACE "@SEMI@" ";" text "${text}")
  set(path ${WORK}/src/${file})
  set(lines 0)
  if(EXISTS ${path})
    file(READ ${path} before)
    string(REGEX MATCHALL "\n" newlines "${before}")
    list(LENGTH newlines lines)
  endif()
  math(EXPR at "${lines} + 2")
  string(REPLACE "@LINE@" "${at}" want "${want}")
  file(APPEND ${path} "\n${text}\n")
  judge("${file} + '${text}'" "${want}")
  if(EXISTS ${SRC}/${file})
    file(COPY_FILE ${SRC}/${file} ${path})
  else()
    file(REMOVE ${path})
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK}/src/helpers/planted)

# A file of the host checks, marked whole before its first code.
string(REPLACE "@SEMI@" ";" open "${open}")
file(WRITE ${WORK}/src/scan/planted.cpp
     "// The planted host check.\n//\n// host paths: the host's own files\n#include <fcntl.h>\n${open}\n")
judge("a file marked whole" "pass")
file(WRITE ${WORK}/src/scan/planted.cpp "// host paths:\n#include <fcntl.h>\n${open}\n")
judge("a file marked whole without a reason" "src/scan/planted.cpp:3: open(")
file(REMOVE ${WORK}/src/scan/planted.cpp)

file(REMOVE_RECURSE ${WORK})
if(failed)
  message(FATAL_ERROR "fence check test failed")
endif()
