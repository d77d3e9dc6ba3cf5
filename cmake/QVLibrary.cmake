# qv_library(NAME <target> DIRS <dir>... [INTERFACES] [DEPS <target>...]
#            [SYSTEM_LIBS <lib>...] [NO_HEADER_CHECK])
# A static library made of every .cpp/.c file in the listed folders (not
# recursive), so adding a source file needs no edit here. A library whose
# folders are still empty builds from a generated empty unit.
# Include paths follow the layers: a library exposes only its own folders
# (and Include/, the shared interfaces of qv_interfaces, with INTERFACES); a
# dependant gets the folders of lower layers through DEPS, so no layer can
# include a header of one above it. The library's headers are checked the
# same way (qv_check_headers), so a header that no source of its own library
# includes cannot reach past the library's layers either.

# qv_check_headers(<target> <dir>...)
# <target>_headers: one unit that includes every header of the folders with
# exactly what a dependant of <target> sees (its folders, the layers it links,
# Include/), so a header that includes one of a layer the library does not
# link fails to compile. Not part of the default build: the target
# qv_headers builds every such unit, and the clang stage of scripts/test.sh
# compiles them with the rest of the tree. One unit per library, not one per
# header: what is checked is where each include is found, and a file that
# is not found stops the unit whether it was included first or last.
add_custom_target(qv_headers)
function(qv_check_headers target)
  set(lines)
  foreach(d IN LISTS ARGN)
    file(GLOB headers CONFIGURE_DEPENDS ${d}/*.h)
    foreach(h IN LISTS headers)
      string(APPEND lines "#include \"${h}\"\n")
    endforeach()
  endforeach()
  if(NOT lines)
    return()
  endif()
  set(unit ${CMAKE_CURRENT_BINARY_DIR}/${target}_headers.cpp)
  file(CONFIGURE OUTPUT ${unit} CONTENT "// Every header of ${target} (cmake/QVLibrary.cmake)\n${lines}" @ONLY)
  add_library(${target}_headers OBJECT EXCLUDE_FROM_ALL ${unit})
  target_link_libraries(${target}_headers PRIVATE ${target})
  add_dependencies(qv_headers ${target}_headers)
endfunction()

# qv_record_library(<target> <dir>...): notes a library and its folders for
# the direct-include check (qv_check_direct_includes). The test fixtures
# made with NO_HEADER_CHECK are left out of both checks: their headers are
# compiled only by tests that link more.
function(qv_record_library target)
  set_property(GLOBAL APPEND PROPERTY QV_LIBRARIES ${target})
  set_property(GLOBAL PROPERTY QV_LIBRARY_DIRS_${target} "${ARGN}")
endfunction()

# qv_check_direct_includes(): called once every library is linked. Writes
# each library's folders and the libraries it links directly to
# <build>/qv_libraries.txt, and adds the target qv_include_check (part of
# the default build): it fails when a file of a library includes a header
# found only in the folder of a library it does not link directly
# (scripts/includecheck.py). A library's include path also holds what its
# dependencies link, so without it such an include would compile.
function(qv_check_direct_includes)
  get_property(libs GLOBAL PROPERTY QV_LIBRARIES)
  set(lines "")
  foreach(lib IN LISTS libs)
    get_property(dirs GLOBAL PROPERTY QV_LIBRARY_DIRS_${lib})
    get_target_property(type ${lib} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(deps ${lib} LINK_LIBRARIES)
    endif()
    if(NOT deps)
      set(deps "")
    endif()
    string(APPEND lines "${lib}\t${dirs}\t${deps}\n")
  endforeach()
  set(manifest ${CMAKE_BINARY_DIR}/qv_libraries.txt)
  file(WRITE ${manifest} "${lines}")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_custom_target(qv_include_check ALL
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/includecheck.py ${manifest}
    COMMENT "Checking that every library includes only what it links directly" VERBATIM)
endfunction()

function(qv_library)
  cmake_parse_arguments(Q "INTERFACES;NO_HEADER_CHECK" "NAME" "DIRS;DEPS;SYSTEM_LIBS" ${ARGN})
  set(srcs)
  foreach(d IN LISTS Q_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.c)
    list(APPEND srcs ${found})
  endforeach()
  if(NOT srcs)
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${Q_NAME}_empty.cpp)
    file(WRITE ${empty} "// library without sources yet\n")
    list(APPEND srcs ${empty})
  endif()
  add_library(${Q_NAME} STATIC ${srcs})
  target_include_directories(${Q_NAME} PUBLIC ${Q_DIRS})
  if(NOT Q_NO_HEADER_CHECK)
    qv_check_headers(${Q_NAME} ${Q_DIRS})
    qv_record_library(${Q_NAME} ${Q_DIRS})
  endif()
  if(Q_INTERFACES)
    target_link_libraries(${Q_NAME} PUBLIC qv_interfaces)
  endif()
  target_link_libraries(${Q_NAME} PUBLIC ${Q_DEPS} ${Q_SYSTEM_LIBS} Threads::Threads)
endfunction()

# qv_link_asan_defaults(<dir>): links qv_asan_options into every executable
# defined in <dir> and the folders below it.
function(qv_link_asan_defaults dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_libraries(${target} PRIVATE qv_asan_options)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    qv_link_asan_defaults(${subdir})
  endforeach()
endfunction()
