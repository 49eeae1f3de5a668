# Helpers for the per-package layout: one static library per folder under src/, one test
# program per folder under tests/.

set(RH_PACKAGES "")

if(WIN32)
  # Wide-character Win32 API, no min/max macros, Windows 10 interfaces.
  add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00
                          WINVER=0x0A00)
endif()

# rh_platform_sources(out dir): the .cpp files of dir for the target system. A file
# name_windows.cpp is built only for Windows, where it replaces name.cpp and name_linux.cpp.
function(rh_platform_sources out dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB win CONFIGURE_DEPENDS ${dir}/*_windows.cpp)
  if(WIN32)
    foreach(w IN LISTS win)
      string(REGEX REPLACE "_windows\\.cpp$" "" stem ${w})
      list(REMOVE_ITEM srcs ${stem}.cpp ${stem}_linux.cpp)
    endforeach()
  elseif(win)
    list(REMOVE_ITEM srcs ${win})
  endif()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# rh_package(name [DEPS pkg...] [EXTERNAL target...])
# Builds src/<name>/*.cpp into rh_<name>. A package with no sources yet is skipped, and so is
# a dependency on it, so packages can land one at a time.
function(rh_package name)
  cmake_parse_arguments(P "" "" "DEPS;EXTERNAL" ${ARGN})
  set(P_DIR src/${name})
  set_property(GLOBAL APPEND PROPERTY RH_LAYER_PACKAGES ${name})
  set_property(GLOBAL PROPERTY RH_LAYER_DEPS_${name} ${P_DEPS})
  rh_platform_sources(srcs ${CMAKE_SOURCE_DIR}/${P_DIR})
  if(NOT srcs)
    return()
  endif()
  add_library(rh_${name} STATIC ${srcs})
  target_include_directories(rh_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  foreach(dep IN LISTS P_DEPS)
    if(TARGET rh_${dep})
      target_link_libraries(rh_${name} PUBLIC rh_${dep})
    endif()
  endforeach()
  if(P_EXTERNAL)
    target_link_libraries(rh_${name} PUBLIC ${P_EXTERNAL})
  endif()
  target_compile_definitions(rh_${name} PRIVATE
    RH_VERSION="${PROJECT_VERSION}"
    RH_RELEASE_HOST="${RH_RELEASE_HOST}"
    RH_RELEASE_KEYS="${RH_RELEASE_KEYS}"
    $<$<BOOL:${RH_DEV_BUILD}>:RH_DEV_BUILD=1>)
  file(GLOB embeds CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${P_DIR}/embed/*)
  foreach(e IN LISTS embeds)
    rh_embed(rh_${name} ${e})
  endforeach()
  set(RH_PACKAGES ${RH_PACKAGES} ${name} PARENT_SCOPE)
endfunction()

# rh_embed(target file): turns file into a byte array named rh_embed_<stem> with its size
# rh_embed_<stem>_size, declared by the package as
#   extern "C" const unsigned char rh_embed_<stem>[]; extern "C" const unsigned long rh_embed_<stem>_size;
function(rh_embed target file)
  get_filename_component(fname ${file} NAME)
  string(MAKE_C_IDENTIFIER ${fname} sym)
  set(out ${CMAKE_BINARY_DIR}/embed/${target}_${sym}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYM=rh_embed_${sym}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${file} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# rh_layer_closure(out name): every package name builds on, directly or through another.
function(rh_layer_closure out name)
  get_property(todo GLOBAL PROPERTY RH_LAYER_DEPS_${name})
  set(seen)
  while(todo)
    list(POP_FRONT todo p)
    if(p IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${p})
    get_property(more GLOBAL PROPERTY RH_LAYER_DEPS_${p})
    list(APPEND todo ${more})
  endwhile()
  list(SORT seen)
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# rh_layers(): writes the package order to layers.cmake and checks every include of src/
# against it (cmake/check-layers.cmake) before any package compiles, so a lower package that
# includes a higher one's header fails the build even though all of src/ is on the include path.
function(rh_layers)
  get_property(pkgs GLOBAL PROPERTY RH_LAYER_PACKAGES)
  set(text "set(RH_LAYER_PACKAGES ${pkgs} cli)\nset(RH_LAYER_cli \"*\")\n")
  foreach(p IN LISTS pkgs)
    rh_layer_closure(below ${p})
    string(APPEND text "set(RH_LAYER_${p} ${below})\n")
  endforeach()
  set(layers ${CMAKE_BINARY_DIR}/layers.cmake)
  file(CONFIGURE OUTPUT ${layers} CONTENT "${text}" @ONLY)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*)
  set(stamp ${CMAKE_BINARY_DIR}/layers.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}/src -DLAYERS=${layers} -DSTAMP=${stamp}
            -P ${CMAKE_SOURCE_DIR}/cmake/check-layers.cmake
    DEPENDS ${files} ${layers} ${CMAKE_SOURCE_DIR}/cmake/check-layers.cmake
    COMMENT "Checking the includes of src/ against the package order"
    VERBATIM)
  add_custom_target(rh_layers ALL DEPENDS ${stamp})
  foreach(p IN LISTS pkgs)
    if(TARGET rh_${p})
      add_dependencies(rh_${p} rh_layers)
    endif()
  endforeach()
endfunction()

# rh_fence_check(): builds cmake/check-fence.cpp and runs it on src/ before the scanner and its
# helpers compile, so a call there that opens, lists or looks at a path by its name outside the
# fence's module (helpers/fence, helpers/folder) fails the build unless it is marked as one about
# the host's own files.
function(rh_fence_check)
  add_executable(rh_check_fence ${CMAKE_SOURCE_DIR}/cmake/check-fence.cpp)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/scan/*
       ${CMAKE_SOURCE_DIR}/src/helpers/*)
  set(stamp ${CMAKE_BINARY_DIR}/fence.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND rh_check_fence ${CMAKE_SOURCE_DIR}/src ${stamp}
    DEPENDS rh_check_fence ${files}
    COMMENT "Checking that the scanner opens what lies below a root through the fence only"
    VERBATIM)
  add_custom_target(rh_fence ALL DEPENDS ${stamp})
  foreach(p scan helpers)
    if(TARGET rh_${p})
      add_dependencies(rh_${p} rh_fence)
    endif()
  endforeach()
endfunction()

function(rh_program)
  rh_layers()
  rh_fence_check()
  rh_platform_sources(srcs ${CMAKE_SOURCE_DIR}/src/cli)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  add_library(rh_cli STATIC ${srcs})
  target_include_directories(rh_cli PUBLIC ${CMAKE_SOURCE_DIR}/src)
  foreach(p IN LISTS RH_PACKAGES)
    target_link_libraries(rh_cli PUBLIC rh_${p})
  endforeach()
  target_compile_definitions(rh_cli PRIVATE RH_VERSION="${PROJECT_VERSION}"
    $<$<BOOL:${RH_DEV_BUILD}>:RH_DEV_BUILD=1>)
  add_executable(rookhollow ${CMAKE_SOURCE_DIR}/src/cli/main.cpp)
  target_link_libraries(rookhollow PRIVATE rh_cli)
  add_dependencies(rh_cli rh_layers)
endfunction()

# rh_test_deps(pkg FILES file... DEPS dep...): those files of tests/<pkg>/ drive the package
# through a neighbour and build a program of their own, test_<pkg>_<stem of the first file>,
# that also links rh_<dep>. The package's own test program links the package alone, so a call
# the wrong way across the layers still fails to link there.
function(rh_test_deps pkg)
  cmake_parse_arguments(T "" "" "FILES;DEPS" ${ARGN})
  set_property(GLOBAL PROPERTY RH_TEST_FILES_${pkg} ${T_FILES})
  set_property(GLOBAL PROPERTY RH_TEST_DEPS_${pkg} ${T_DEPS})
endfunction()

function(rh_tests)
  include(GoogleTest)
  find_package(GTest REQUIRED)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
  add_library(rh_testsupport STATIC ${support} ${CMAKE_SOURCE_DIR}/tests/support/empty.cpp)
  target_include_directories(rh_testsupport PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(rh_testsupport PUBLIC rh_base GTest::gtest GTest::gmock)
  if(TARGET PkgConfig::HTTPLIB)
    target_link_libraries(rh_testsupport PUBLIC PkgConfig::HTTPLIB)
  endif()
  # Preloaded into the built program by the crash-point tests; not instrumented itself, so it
  # needs no sanitizer runtime of its own.
  add_library(rh_faults MODULE ${CMAKE_SOURCE_DIR}/tests/support/faults/faults.cpp)
  foreach(prop COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(opts rh_faults ${prop})
    if(opts)
      list(FILTER opts EXCLUDE REGEX "sanitize")
      set_target_properties(rh_faults PROPERTIES ${prop} "${opts}")
    endif()
  endforeach()
  target_link_libraries(rh_faults PRIVATE ${CMAKE_DL_LIBS})
  target_compile_definitions(rh_testsupport PUBLIC
    RH_FAULTS="$<TARGET_FILE:rh_faults>"
    RH_BINARY="$<TARGET_FILE:rookhollow>"
    RH_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    RH_VERSION="${PROJECT_VERSION}")
  # The layering check, on the tree and on a copy with wrong-way includes planted.
  add_test(NAME layers_check
           COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}/src -DLAYERS=${CMAKE_BINARY_DIR}/layers.cmake
                   -DCHECK=${CMAKE_SOURCE_DIR}/cmake/check-layers.cmake
                   -DWORK=${CMAKE_BINARY_DIR}/layers-test
                   -P ${CMAKE_SOURCE_DIR}/tests/layers/check_test.cmake)
  set_tests_properties(layers_check PROPERTIES LABELS layers TIMEOUT 300)
  # The fence check, on the tree and on a copy with calls by path planted.
  add_test(NAME fence_check
           COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}/src -DCHECK=$<TARGET_FILE:rh_check_fence>
                   -DWORK=${CMAKE_BINARY_DIR}/fence-test
                   -P ${CMAKE_SOURCE_DIR}/tests/layers/fence_check_test.cmake)
  set_tests_properties(fence_check PROPERTIES LABELS layers TIMEOUT 300)
  file(GLOB dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/*)
  foreach(d IN LISTS dirs)
    if(NOT IS_DIRECTORY ${d})
      continue()
    endif()
    get_filename_component(pkg ${d} NAME)
    # tests/windows is the Windows smoke test of `make check-windows`.
    if(pkg STREQUAL "support" OR pkg STREQUAL "fixtures" OR pkg STREQUAL "windows")
      continue()
    endif()
    file(GLOB tsrcs CONFIGURE_DEPENDS ${d}/*.cpp)
    if(NOT tsrcs)
      continue()
    endif()
    set(programs test_${pkg})
    set(test_${pkg}_srcs ${tsrcs})
    get_property(with_files GLOBAL PROPERTY RH_TEST_FILES_${pkg})
    if(with_files)
      list(GET with_files 0 first)
      get_filename_component(stem ${first} NAME_WE)
      string(REGEX REPLACE "_test$" "" stem ${stem})
      set(with test_${pkg}_${stem})
      list(APPEND programs ${with})
      set(${with}_srcs)
      foreach(f IN LISTS with_files)
        list(REMOVE_ITEM test_${pkg}_srcs ${d}/${f})
        list(APPEND ${with}_srcs ${d}/${f})
      endforeach()
    endif()
    foreach(prog IN LISTS programs)
      # nodns.cpp: names resolve through a file, never through the network.
      add_executable(${prog} ${${prog}_srcs} ${CMAKE_SOURCE_DIR}/tests/support/nodns/nodns.cpp)
      target_link_libraries(${prog} PRIVATE rh_testsupport GTest::gtest_main)
      if(pkg STREQUAL "cli")
        add_dependencies(${prog} rookhollow rh_faults)
        target_link_libraries(${prog} PRIVATE rh_cli)
      elseif(TARGET rh_${pkg})
        target_link_libraries(${prog} PRIVATE rh_${pkg})
      endif()
      # The protector's tests run themselves again as a child with the fault seam preloaded.
      if(pkg STREQUAL "protect")
        add_dependencies(${prog} rh_faults)
      endif()
      # The black-box tests run the sanitizer-built program hundreds of times in some cases
      # (every crash point, 10,001 staged files): on one CPU or a loaded machine they take over
      # five minutes, so a hang is caught later there.
      set(timeout 300)
      if(pkg STREQUAL "cli")
        set(timeout 900)
      endif()
      gtest_discover_tests(${prog} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT ${timeout} LABELS ${pkg})
    endforeach()
    if(with_files)
      get_property(with_deps GLOBAL PROPERTY RH_TEST_DEPS_${pkg})
      foreach(dep IN LISTS with_deps)
        target_link_libraries(${with} PRIVATE rh_${dep})
      endforeach()
    endif()
  endforeach()
endfunction()

# rh_fuzz(name DEPS pkg...): the harness fuzz/<name>.cpp as fuzz_<name>, linked with the rh_
# packages it needs. With RH_FUZZ it links with the engine's driver (-fsanitize=fuzzer, which
# afl-g++-fast maps to AFL++'s persistent driver); otherwise with the plain replay driver, and
# the test fuzz_replay_<name> feeds it fuzz/corpus/<name> and fuzz/regressions/<name>.
function(rh_fuzz name)
  cmake_parse_arguments(F "" "" "DEPS" ${ARGN})
  if(NOT TARGET rh_fuzzsupport)
    add_library(rh_fuzzsupport STATIC ${CMAKE_SOURCE_DIR}/fuzz/fuzz.cpp)
    target_include_directories(rh_fuzzsupport PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
    target_link_libraries(rh_fuzzsupport PUBLIC rh_base)
  endif()
  set(srcs ${CMAKE_SOURCE_DIR}/fuzz/${name}.cpp)
  if(NOT RH_FUZZ)
    list(APPEND srcs ${CMAKE_SOURCE_DIR}/fuzz/replay.cpp)
  endif()
  add_executable(fuzz_${name} ${srcs})
  target_link_libraries(fuzz_${name} PRIVATE rh_fuzzsupport)
  foreach(dep IN LISTS F_DEPS)
    target_link_libraries(fuzz_${name} PRIVATE rh_${dep})
  endforeach()
  if(RH_FUZZ)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_all fuzz_${name})
  else()
    add_test(NAME fuzz_replay_${name}
             COMMAND fuzz_${name} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name}
                     ${CMAKE_SOURCE_DIR}/fuzz/regressions/${name})
    set_tests_properties(fuzz_replay_${name} PROPERTIES TIMEOUT 300)
  endif()
endfunction()
