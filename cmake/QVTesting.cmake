# Tests are GoogleTest programs, one per *_test.cpp file. The file name picks
# the ctest label:
#   *_threads_test.cpp  threads (also built and run under ThreadSanitizer)
#   *_lab_test.cpp      lab     (network namespaces, root)
#   *_long_test.cpp     long    (real-time waits)
#   *_test.cpp          unit
# Every test runs through tests/isolate.sh, which gives it its own HOME,
# XDG folders, XDG_RUNTIME_DIR and TMPDIR and removes them afterwards.
# A test that skips itself (GTEST_SKIP, or exit code 77 from a script) is
# reported by ctest as skipped, never as passed.
find_package(GTest REQUIRED)
include(GoogleTest)

set(QV_TEST_TIMEOUT 300 CACHE STRING "Time-out of one test, seconds")
set(QV_ISOLATE ${PROJECT_SOURCE_DIR}/tests/isolate.sh)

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
    gtest_discover_tests(${target}
      TEST_PREFIX "${prefix}/"
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${label} TIMEOUT ${QV_TEST_TIMEOUT}
                 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  endforeach()
endfunction()
