# Tests are GoogleTest programs built from the *_test.cpp files of a test
# folder. The file name picks the ctest label:
#   *_threads_test.cpp  threads (also built and run under ThreadSanitizer)
#   *_lab_test.cpp      lab     (network namespaces, root)
#   *_long_test.cpp     long    (real-time waits, a private Xvfb)
#   *_test.cpp          unit
# The files of one folder and label share one program (qv_glob_tests), so
# that a batched build (QV_UNITY) compiles them a few at a time; a file that
# sets up a GoogleTest environment, or has its own main, has a program of
# its own.
# Every test runs through tests/isolate.sh, which gives it its own HOME,
# XDG folders, XDG_RUNTIME_DIR and TMPDIR and removes them afterwards.
# A test that skips itself (GTEST_SKIP, or exit code 77 from a script) is
# reported by ctest as skipped, never as passed.
find_package(GTest REQUIRED)
include(GoogleTest)

set(QV_TEST_TIMEOUT 300 CACHE STRING "Time-out of one test, seconds")
set(QV_ISOLATE ${PROJECT_SOURCE_DIR}/tests/isolate.sh)

# qv_tests: every test program, so that a stage builds only what it runs
# (cmake --build <dir> --target qv_tests).
add_custom_target(qv_tests)

# The headers every test program parses (GoogleTest, GoogleMock and the
# standard library), compiled once into a precompiled header that each test
# program reuses. It is built in an executable so that its code-generation
# flags (-fPIE) are those of the test programs.
file(WRITE ${CMAKE_BINARY_DIR}/qv_testpch_main.cpp "int main() { return 0; }\n")
add_executable(qv_testpch ${CMAKE_BINARY_DIR}/qv_testpch_main.cpp)
target_link_libraries(qv_testpch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
target_precompile_headers(qv_testpch PRIVATE
  <gtest/gtest.h> <gmock/gmock.h>
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <functional>
  <map> <memory> <mutex> <set> <string> <thread> <vector>)

# Scheduling. ctest -j is given two slots per core (scripts/test.sh): a test
# that computes (unit, threads) takes two, a test that mostly waits on real
# time (lab, long) takes one, so the waits of several lab cases overlap with
# each other and with the computing tests. A lab case that plays sound and
# pictures in several engines and judges them against the clock (media)
# runs alone among its kind (one lock): four or five of them at once on a
# machine given three tests a core took window shots a second apart and
# heard a viewer's sound hundreds of milliseconds off its pictures. It
# takes one slot although it keeps about a core busy: ctest starts a
# two-slot case only when two slots are free at once, which behind the
# one-slot lab cases came only once they were all done, and the media
# cases then ran one after another at the end. Waiting tests start first
# (COST), so the longest of them never begins at the end of a run; the
# media cases first of all, as they run one after another.
function(qv_schedule_of label out)
  if(label STREQUAL "media")
    set(${out} PROCESSORS 1 RESOURCE_LOCK qv_media COST 2000 PARENT_SCOPE)
  elseif(label STREQUAL "lab" OR label STREQUAL "long")
    set(${out} PROCESSORS 1 COST 1000 PARENT_SCOPE)
  else()
    set(${out} PROCESSORS 2 COST 1 PARENT_SCOPE)
  endif()
endfunction()

# The test programs' own code (assertions, fixtures, scripted steps) is
# compiled without optimisation in the sanitizer builds: that halves its
# compile time, which is most of a sanitizer build, and costs little at run
# time, where the engine's libraries and the test support libraries, still
# optimised, do the work. In the AddressSanitizer build the test code also
# leaves out UBSan's null and alignment checks, which guard every pointer
# use of the template code it instantiates (GoogleTest, the standard
# library) and cost about 40 % of its compile time: a null pointer there
# still stops the test with ASan's report, and the engine's libraries keep
# every check. The precompiled header takes the same options, or the
# compiler would refuse to use it.
if(NOT QV_SANITIZE STREQUAL "none")
  set(QV_TEST_CODE_OPT -O0)
  if(QV_SANITIZE STREQUAL "address")
    list(APPEND QV_TEST_CODE_OPT -fno-sanitize=null,alignment)
  endif()
  target_compile_options(qv_testpch PRIVATE ${QV_TEST_CODE_OPT})
endif()

# qv_test_program(<target>): what every test program shares (the reused
# precompiled header, the optimisation level of test code, the qv_tests
# target; the sanitizer defaults come with every program, CMakeLists.txt).
function(qv_test_program target)
  target_precompile_headers(${target} REUSE_FROM qv_testpch)
  if(QV_TEST_CODE_OPT)
    target_compile_options(${target} PRIVATE ${QV_TEST_CODE_OPT})
  endif()
  add_dependencies(qv_tests ${target})
endfunction()

# qv_add_gtest(<target> <name prefix> <label> <program name> [<source>...])
# The ctest cases of a GoogleTest program. A unit program gives one ctest
# case a source file, <prefix><file name>, that runs all the file's cases in
# one process (a filter on the file's suites): they compute and are short,
# and a sanitizer process costs about half a CPU-second to start and end,
# more than most unit cases. A unit program of one file may leave out its
# source: its case is <prefix><program name> and runs everything. Every
# other program gives one ctest case per GoogleTest case,
# <prefix><suite.case>, so that waits overlap. A case that skips itself
# makes its ctest case skipped; in a unit program the skip shows in the
# program's output and the program passes.
function(qv_add_gtest target prefix label program)
  qv_schedule_of(${label} schedule)
  if(label STREQUAL "unit")
    if(ARGN)
      foreach(src IN LISTS ARGN)
        get_filename_component(base ${src} NAME_WE)
        qv_suite_filter_of(${src} filter)
        set(name ${prefix}${base})
        add_test(NAME ${name} COMMAND ${QV_ISOLATE} $<TARGET_FILE:${target}> --gtest_filter=${filter})
        set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT ${QV_TEST_TIMEOUT} ${schedule})
      endforeach()
      return()
    endif()
    set(name ${prefix}${program})
    add_test(NAME ${name} COMMAND ${QV_ISOLATE} $<TARGET_FILE:${target}>)
    set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT ${QV_TEST_TIMEOUT} ${schedule})
    return()
  endif()
  gtest_discover_tests(${target}
    TEST_PREFIX "${prefix}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} TIMEOUT ${QV_TEST_TIMEOUT} ${schedule}
               SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()

# qv_suites_of(<source> <out>): the GoogleTest suites a test file defines.
function(qv_suites_of src out)
  file(STRINGS ${src} lines REGEX "^[ \t]*(TEST|TEST_F|TEST_P)[ \t]*\\([ \t]*[A-Za-z_0-9]+[ \t]*,")
  set(suites)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*(TEST|TEST_F|TEST_P)[ \t]*\\([ \t]*([A-Za-z_0-9]+).*" "\\2" suite "${line}")
    list(APPEND suites ${suite})
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(${out} ${suites} PARENT_SCOPE)
endfunction()

# qv_suite_filter_of(<source> <out>): a --gtest_filter that runs exactly the
# cases of one file of a shared program (its suites, and the instances of
# its parameterised suites, <prefix>/<suite>).
function(qv_suite_filter_of src out)
  qv_suites_of(${src} suites)
  if(NOT suites)
    message(FATAL_ERROR "${src}: no TEST, TEST_F or TEST_P found")
  endif()
  set(parts)
  foreach(suite IN LISTS suites)
    list(APPEND parts "${suite}.*" "*/${suite}.*")
  endforeach()
  list(JOIN parts ":" filter)
  set(${out} ${filter} PARENT_SCOPE)
endfunction()

function(qv_label_of file out)
  if(file MATCHES "_threads_test\\.cpp$")
    set(${out} threads PARENT_SCOPE)
  elseif(file MATCHES "_lab_test\\.cpp$")
    set(${out} lab PARENT_SCOPE)
  elseif(file MATCHES "_long_test\\.cpp$")
    set(${out} long PARENT_SCOPE)
  else()
    set(${out} unit PARENT_SCOPE)
  endif()
endfunction()

# A test file keeps a program of its own when it sets up the whole process:
# it registers a GoogleTest environment when the program starts (set up and
# torn down around every case of a program; directly or through the login
# tests' AddLogEnv), gives the sanitizers' runtime its defaults
# (__lsan_default_suppressions and the like), or has its own main.
function(qv_test_needs_own_program src out)
  file(STRINGS ${src} hits REGEX "AddGlobalTestEnvironment|AddLogEnv|__(a|l|t|ub)san_default|^int main[ \t]*\\(")
  if(hits)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# qv_test_target(<target> <libs> <source>...)
function(qv_test_target target libs)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE ${libs} qv_testsupport GTest::gtest GTest::gtest_main GTest::gmock)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${QV_ISOLATE})
  qv_test_program(${target})
endfunction()

# qv_glob_tests(LIBS <target>... [EXTRA <source>...])
# The test programs of the calling folder, linked to LIBS: one program for
# the files of each label that can share one, named t_<folder>_<label>, and
# one program t_<folder>_<file> for each other file. In a batched build
# (QV_UNITY) a shared program compiles its files QV_UNITY_TEST_BATCH at a
# time: the files of a folder include mostly the same headers, and the
# precompiled header alone takes about a second to load in each compiler
# run. Two files of one program may not define one name in an unnamed
# namespace, nor one suite (the unit cases filter by suite).
set(QV_UNITY_TEST_BATCH 8 CACHE STRING "Test files in one batch of QV_UNITY")
function(qv_glob_tests)
  cmake_parse_arguments(Q "" "" "LIBS;EXTRA" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${rel}")
  foreach(label unit threads lab long)
    if(QV_SANITIZE STREQUAL "thread" AND NOT label STREQUAL "threads")
      continue()
    endif()
    set(shared)
    foreach(f IN LISTS files)
      qv_label_of(${f} l)
      if(NOT l STREQUAL label)
        continue()
      endif()
      qv_test_needs_own_program(${f} own)
      get_filename_component(base ${f} NAME_WE)
      if(own)
        set_property(DIRECTORY PROPERTY QV_TEST_TARGET_${base} t_${prefix}_${base})
        qv_test_target(t_${prefix}_${base} "${Q_LIBS}" ${f} ${Q_EXTRA})
        qv_add_gtest(t_${prefix}_${base} "${prefix}/" ${label} ${base})
      else()
        set_property(DIRECTORY PROPERTY QV_TEST_TARGET_${base} t_${prefix}_${label})
        list(APPEND shared ${f})
      endif()
    endforeach()
    if(NOT shared)
      continue()
    endif()
    qv_check_distinct_suites("${shared}")
    set(target t_${prefix}_${label})
    qv_test_target(${target} "${Q_LIBS}" ${shared} ${Q_EXTRA})
    if(QV_UNITY)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QV_UNITY_TEST_BATCH})
    endif()
    qv_add_gtest(${target} "${prefix}/" ${label} ${label} ${shared})
  endforeach()
endfunction()

# qv_test_targets(<out> <file name>...): the programs of the calling folder
# that hold the given test files (names without .cpp), for what only they
# need (definitions, dependencies); a file this build leaves out has none.
function(qv_test_targets out)
  set(targets)
  foreach(base IN LISTS ARGN)
    get_property(target DIRECTORY PROPERTY QV_TEST_TARGET_${base})
    if(target)
      list(APPEND targets ${target})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES targets)
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Two files of one program that define one suite would run each other's
# unit cases (and clash in a batch): refused when the build is configured.
function(qv_check_distinct_suites sources)
  set(seen)
  foreach(src IN LISTS sources)
    qv_suites_of(${src} suites)
    foreach(suite IN LISTS suites)
      if(suite IN_LIST seen)
        message(FATAL_ERROR "${src}: suite ${suite} is defined by another test file of its folder too")
      endif()
    endforeach()
    list(APPEND seen ${suites})
  endforeach()
endfunction()
