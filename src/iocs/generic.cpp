// Built-in lists of the generic keys, used when the indicator file leaves them empty.
#include <string>
#include <vector>

#include "iocs/iocs.h"

namespace rookhollow::iocs {

// Supplies fallback expressions that IOCs::compile takes only when the matching key is empty,
// unlike the family lists, which are always added. Both lists count towards kMaxExpressions, and
// each entry must stay within kMaxRegexLen and compile, or the indicator file is refused. This
// list is compiled case-insensitively and tried in order by FindDownloadExec, which returns the
// first non-empty match.
const std::vector<std::string>& BuiltinDownloadExecRegexes() {
  static const std::vector<std::string> kList = {
      R"(\b(curl|wget)\b[^|;&\n]{0,300}\|\s*(sudo\s+)?(ba|z|da|k)?sh\b)",
      R"(\b(curl|wget)\b[^|;&\n]{0,300}\|\s*(sudo\s+)?(node|python[0-9.]*|perl|ruby|php)\b)",
      R"(\b(ba|z)?sh\s+-c\s+["']?\$\(\s*(curl|wget)\b)",
      R"(\b(iwr|irm|invoke-webrequest|invoke-restmethod|downloadstring|downloadfile|net\.webclient)\b[^\n]{0,300}\b(iex|invoke-expression)\b)",
      R"(\b(iex|invoke-expression)\b[^\n]{0,60}\b(iwr|irm|invoke-webrequest|invoke-restmethod|net\.webclient)\b)",
      R"(\bpowershell(\.exe)?\b[^\n]{0,120}\s-(e|ec|en|enc|encodedcommand)\s+[a-z0-9+/=]{24,})",
      R"(\bnode\s+(-e|--eval|-p)\s[^\n]{0,600}(atob\(|base64|eval\(|function\(|https?://|child_process))",
      R"(\bpython[0-9.]*\s+-c\s[^\n]{0,600}(b64decode|exec\(|urlopen|urllib|requests\.get))",
      R"(\b(curl|wget)\b[^\n]{0,300}(\s(-o|-O|--output)\s*|\s*>\s*)\S+[^\n]{0,120}(&&|;)\s*(chmod\s+\+x|\./|(ba)?sh\s|node\s|python[0-9.]*\s))",
      R"(\bbase64\s+(-d|--decode|-D)\b[^\n]{0,120}\|\s*(ba|z)?sh\b)",
      R"(\bcertutil(\.exe)?\b[^\n]{0,120}-urlcache)",
      R"(\bmshta(\.exe)?\s+["']?https?:)",
      R"(\bbitsadmin(\.exe)?\b[^\n]{0,80}/transfer)",
  };
  return kList;
}

// Compiled case-sensitively, so that "Function(" matches but an ordinary "function (" does not.
// The entries are also joined into one alternation, ExecSink, each wrapped in its own group.
const std::vector<std::string>& BuiltinExecSinkRegexes() {
  static const std::vector<std::string> kList = {
      R"(\beval\s*\()",
      R"(\bFunction\s*\()",
      R"(child_process)",
      R"(\brequire\s*\()",
      R"(\b(exec|execSync|spawn|spawnSync)\s*\()",
      R"(\batob\s*\()",
      R"(Buffer\.from\s*\([^)]{0,200}base64)",
      R"(\bimport\s*\()",
      R"(\bos\.system\s*\()",
      R"(\bsubprocess\b)",
      R"(\bshell_exec\b)",
  };
  return kList;
}

}  // namespace rookhollow::iocs
