# Tests are GoogleTest programs, one per *_test.cpp file. The file name picks
# the ctest label:
#   *_threads_test.cpp  threads (also built and run under ThreadSanitizer)
#   *_lab_test.cpp      lab     (network namespaces, root)
#   *_long_test.cpp     long    (real-time waits, a private Xvfb)
#   *_test.cpp          unit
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
# each other and with the computing tests. Waiting tests start first (COST),
# so the longest of them never begins at the end of a run.
function(qv_schedule_of label out)
  if(label STREQUAL "lab" OR label STREQUAL "long")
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

# qv_add_gtest(<target> <name prefix> <label> <program name>)
# The ctest cases of a GoogleTest program. A unit program is one ctest case,
# <prefix><program>, that runs all its cases in one process: they compute
# and are short, and a sanitizer process costs about half a CPU-second to
# start and end, more than most unit cases. Every other program gives one
# ctest case per GoogleTest case, <prefix><suite.case>, so that waits
# overlap. A case that skips itself makes its ctest case skipped; in a unit
# program the skip shows in the program's output and the program passes.
function(qv_add_gtest target prefix label program)
  qv_schedule_of(${label} schedule)
  if(label STREQUAL "unit")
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

# qv_glob_tests(LIBS <target>... [EXTRA <source>...])
# One test program per *_test.cpp in the calling folder, linked to LIBS.
function(qv_glob_tests)
  cmake_parse_arguments(Q "" "" "LIBS;EXTRA" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${rel}")
  foreach(f IN LISTS files)
    qv_label_of(${f} label)
    if(QV_SANITIZE STREQUAL "thread" AND NOT label STREQUAL "threads")
      continue()
    endif()
    get_filename_component(base ${f} NAME_WE)
    set(target t_${prefix}_${base})
    add_executable(${target} ${f} ${Q_EXTRA})
    target_link_libraries(${target} PRIVATE ${Q_LIBS} qv_testsupport GTest::gtest GTest::gtest_main GTest::gmock)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${QV_ISOLATE})
    qv_test_program(${target})
    qv_add_gtest(${target} "${prefix}/" ${label} ${base})
  endforeach()
endfunction()
