# What the tests of the build checks share. The including script sets `check_command`, the
# command that checks a src/ folder ("@SRC@" standing for the folder), and SRC and WORK.

# run_check(out_rc out_text src): runs the check on `src`.
function(run_check out_rc out_text src)
  string(REPLACE "@SRC@" "${src}" command "${check_command}")
  execute_process(COMMAND ${command} RESULT_VARIABLE rc OUTPUT_VARIABLE o ERROR_VARIABLE e)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_text} "${o}${e}" PARENT_SCOPE)
endfunction()

# judge_tree(): the tree as it is (SRC) passes the check; a miss sets `failed` in the caller.
function(judge_tree)
  run_check(rc text ${SRC})
  if(NOT rc EQUAL 0)
    message(SEND_ERROR "the tree as it is fails the check:\n${text}")
    set(failed 1 PARENT_SCOPE)
  endif()
endfunction()

# judge(what want): the check of the copy below ${WORK}/src passes when `want` is "pass", else
# fails with a text holding `want`; a miss is reported and sets `failed` in the caller.
function(judge what want)
  run_check(rc text ${WORK}/src)
  if(want STREQUAL "pass")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${what}: want pass, got:\n${text}")
      set(failed 1 PARENT_SCOPE)
    endif()
  else()
    string(FIND "${text}" "${want}" at)
    if(rc EQUAL 0 OR at EQUAL -1)
      message(SEND_ERROR "${what}: want failure with '${want}', got rc ${rc}:\n${text}")
      set(failed 1 PARENT_SCOPE)
    endif()
  endif()
endfunction()
