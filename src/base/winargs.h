// Windows command lines. A Windows program receives one command-line string and splits it
// itself (CommandLineToArgvW and the C runtime follow the same rules), so an argument list is
// joined into a string that those rules split back into the same list. Pure string code, used
// by the Windows runner and tested everywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rookhollow::base::winargs {

// One argument: unchanged when it is non-empty and holds no blank, tab, line break or double
// quote; otherwise in double quotes, each quote preceded by a backslash and every run of
// backslashes before a quote (or before the closing quote) doubled.
std::string Quote(std::string_view arg);

// The program name and the arguments, each quoted, joined by blanks.
std::string CommandLine(std::string_view program, const std::vector<std::string>& args);

// A ".bat" or ".cmd" file (any letter case): Windows runs it through cmd.exe, which reads its
// command line again with its own rules.
bool IsBatchFile(std::string_view path);

// An argument that cmd.exe passes on to a batch file as it stands: none of % ! ^ & | < > ( )
// " or a line break, which cmd would expand or act on.
bool SafeForBatch(std::string_view arg);

// The start error for a batch file given an argument that is not SafeForBatch; empty when
// the arguments reach the program as they are.
std::string BatchRefusal(std::string_view path, const std::vector<std::string>& args);

}  // namespace rookhollow::base::winargs
