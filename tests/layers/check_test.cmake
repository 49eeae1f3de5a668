# The layering check on a copy of src/: the tree as it is passes; each planted include below
# is made alone in the copy and must pass or fail as its case says, naming the file.
#   cmake -DSRC=<src> -DLAYERS=<layers file> -DCHECK=<check-layers.cmake> -DWORK=<dir> -P check_test.cmake
cmake_minimum_required(VERSION 3.25)

set(check_command ${CMAKE_COMMAND} -DSRC=@SRC@ -DLAYERS=${LAYERS} -P ${CHECK})
include(${CMAKE_CURRENT_LIST_DIR}/judge.cmake)

set(failed 0)
judge_tree()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(COPY ${SRC}/ DESTINATION ${WORK}/src)

# file | line planted at its end | "pass" or the text the failure must hold
set(cases
    "base/strings.h|#include \"cli/common.h\"|src/base/strings.h: includes cli/common.h, but base builds on nothing"
    "base/strings.h|#  include <scan/scan.h>|src/base/strings.h: includes scan/scan.h"
    "netblock/netblock.cpp|#include \"service/service.h\"|src/netblock/netblock.cpp: includes service/service.h, but netblock builds on base config findings iocs journal platform ui update"
    "findings/finding.h|#include \"iocs/iocs.h\"|src/findings/finding.h: includes iocs/iocs.h"
    "base/strings.h|#include \"../cli/common.h\"|src/base/strings.h: includes ../cli/common.h, but base builds on nothing"
    "base/strings.h|#include \"base/../scan/parallel.h\"|src/base/strings.h: includes base/../scan/parallel.h"
    "findings/finding.h|#include \"./../iocs/iocs.h\"|src/findings/finding.h: includes ./../iocs/iocs.h"
    "base/strings.h|#include /* front end */ \"cli/common.h\"|src/base/strings.h: includes cli/common.h"
    "base/strings.h|#inc\\\nlude \\\n\"cli/common.h\"|src/base/strings.h: includes cli/common.h"
    "base/strings.h|%:import <cli/common.h>|src/base/strings.h: includes cli/common.h"
    "base/strings.cpp|#include_next \"cli/common.h\"|src/base/strings.cpp: includes cli/common.h"
    "base/strings.h|#include CLI_HEADER|src/base/strings.h: includes CLI_HEADER, a name the check cannot follow"
    "base/strings.h|int a[\n#include \"cli/common.h\"\n]|src/base/strings.h: includes cli/common.h"
    "base/evil.inc|#include \"cli/common.h\"|src/base/evil.inc: includes cli/common.h"
    "evil.h|#include \"cli/common.h\"|src/evil.h: not in a package"
    "base/strings.h|#include \\ \n\"cli/common.h\"|src/base/strings.h: includes cli/common.h"
    "tui/model.cpp|#include \"../ghclean/ghclean.h\"|pass"
    "tui/model.cpp|#include \"model.h\"|pass"
    "tui/model.cpp|#include \"findings/finding.h\"|pass"
    "tui/model.cpp|#include \"base/strings.h\"|pass"
    "netblock/netblock.cpp|#include \"netblock/netblock.h\"|pass"
    "base/strings.h|#include \"fmt/format.h\"|pass"
    "base/strings.h|#  include /* beside */ <string>|pass"
    "base/strings.h|#includes \"cli/common.h\"|pass"
    "cli/main.cpp|#include \"housekeep/housekeep.h\"|pass"
    "stray/x.h|// a folder no package owns|src/stray/: not a package")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 file)
  list(GET parts 1 line)
  list(GET parts 2 want)
  set(path ${WORK}/src/${file})
  file(APPEND ${path} "\n${line}\n")
  judge("${file} + '${line}'" "${want}")
  if(EXISTS ${SRC}/${file})
    file(COPY_FILE ${SRC}/${file} ${path})
  else()
    get_filename_component(dir ${path} DIRECTORY)
    file(REMOVE ${path})
    file(RELATIVE_PATH rel_dir ${WORK}/src ${dir})
    if(NOT EXISTS ${SRC}/${rel_dir})
      file(REMOVE_RECURSE ${dir})
    endif()
  endif()
endforeach()

# A header that starts with a byte-order mark.
string(ASCII 239 187 191 bom)
file(WRITE ${WORK}/src/base/marked.h "${bom}#include \"cli/common.h\"\n")
judge("a header after a byte-order mark" "src/base/marked.h: includes cli/common.h")
file(REMOVE ${WORK}/src/base/marked.h)

# A folder linked into a lower package: its headers are judged where they really are.
file(CREATE_LINK ../cli ${WORK}/src/base/front SYMBOLIC)
file(APPEND ${WORK}/src/base/strings.h "\n#include \"front/common.h\"\n")
judge("an include through a link to cli/" "src/base/strings.h: includes front/common.h")

file(REMOVE_RECURSE ${WORK})
if(failed)
  message(FATAL_ERROR "layering check test failed")
endif()
