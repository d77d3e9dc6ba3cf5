# qv_library(NAME <target> DIRS <dir>... [INTERFACES] [DEPS <target>...]
#            [SYSTEM_LIBS <lib>...] [NO_HEADER_CHECK])
# A static library made of every .cpp/.c file in the listed folders (not
# recursive), so adding a source file needs no edit here. A library whose
# folders are still empty builds from a generated empty unit.
# Include paths follow the layers: a library exposes its own folders (and
# Include/, the shared interfaces of qv_interfaces, with INTERFACES) and,
# of its DEPS, only those whose folders its own headers include
# (qv_passed_on); the others it links for their code alone, so a dependant
# does not see them, and no layer can include a header of one above it.
# The library's headers are checked the same way (qv_check_headers), so a
# header that no source of its own library includes cannot reach past the
# library's layers either.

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

# qv_record_library(<target> <dir>...): gives a target its home folders for
# the direct-include check (qv_check_direct_includes); qv_library records
# its own. A target not recorded has its CMakeLists.txt folder as its home,
# an interface library the folders of the tree it puts on the include path.
function(qv_record_library target)
  set_property(GLOBAL APPEND PROPERTY QV_LIBRARIES ${target})
  set_property(GLOBAL PROPERTY QV_LIBRARY_DIRS_${target} "${ARGN}")
endfunction()

# qv_targets_below(<out> <dir>): every target defined in <dir> and below.
function(qv_targets_below out dir)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    qv_targets_below(below ${subdir})
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# qv_check_direct_includes(): called once every target is defined. Writes
# <build>/qv_libraries.txt at generate time: for every library and program
# of the tree (those of tests/ and bench/ only when qv_library made them
# without NO_HEADER_CHECK; not the build's helpers of the top folder), its
# home folders, the libraries it links
# directly (not those linked for their code alone, $<LINK_ONLY:...>), its
# sources and its include path as the compiler gets it. The target
# qv_include_check (part of the default build) fails when a file of a
# target includes, by any spelling, a file of the tree outside the target's
# homes and those of the libraries it links directly
# (scripts/includecheck.py). The include path also holds what the linked
# libraries' headers need, so without it such an include would compile.
function(qv_check_direct_includes)
  qv_targets_below(targets ${PROJECT_SOURCE_DIR})
  get_property(recorded GLOBAL PROPERTY QV_LIBRARIES)
  set(lines "${PROJECT_SOURCE_DIR}\t${CMAKE_BINARY_DIR}\n")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(dir ${t} SOURCE_DIR)
    get_property(unchecked TARGET ${t} PROPERTY QV_NO_INCLUDE_CHECK)
    set(checked 1)
    if(unchecked OR dir STREQUAL PROJECT_SOURCE_DIR
       OR (dir MATCHES "^${PROJECT_SOURCE_DIR}/(tests|bench)(/|$)" AND NOT t IN_LIST recorded))
      set(checked 0)
    endif()
    if(type STREQUAL "UTILITY" OR t MATCHES "_headers$")
      continue()
    endif()
    get_property(homes GLOBAL PROPERTY QV_LIBRARY_DIRS_${t})
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${t} INTERFACE_LINK_LIBRARIES)
      set(srcs "")
      if(NOT homes)
        get_target_property(homes ${t} INTERFACE_INCLUDE_DIRECTORIES)
        list(FILTER homes INCLUDE REGEX "^${PROJECT_SOURCE_DIR}/")
      endif()
      set(path "$<TARGET_PROPERTY:${t},INTERFACE_INCLUDE_DIRECTORIES>")
    else()
      get_target_property(deps ${t} LINK_LIBRARIES)
      get_target_property(srcs ${t} SOURCES)
      set(path "$<TARGET_PROPERTY:${t},INCLUDE_DIRECTORIES>")
      if(NOT homes)
        set(homes ${dir})
      endif()
      list(FILTER srcs EXCLUDE REGEX "^\\$<")
      list(TRANSFORM srcs PREPEND "${dir}/" REGEX "^[^/]")
    endif()
    # Direct links only: no generator expression ($<LINK_ONLY:...>) and no
    # marker of a call from another folder (::@...).
    set(direct "")
    foreach(d IN LISTS deps)
      if(TARGET "${d}" AND NOT d MATCHES "^(\\$<|::@)")
        list(APPEND direct ${d})
      endif()
    endforeach()
    string(APPEND lines "${t}\t${checked}\t${homes}\t${direct}\t${srcs}\t${path}\n")
    # Outside the fence (tests, benchmarks, the test fixtures): a program
    # sees the folders of every library it reaches, as its tests of the
    # libraries' insides need.
    if(NOT checked AND NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT dir STREQUAL PROJECT_SOURCE_DIR)
      qv_reached_folders(reached ${t})
      target_include_directories(${t} PRIVATE ${reached})
    endif()
  endforeach()
  set(manifest ${CMAKE_BINARY_DIR}/qv_libraries.txt)
  file(GENERATE OUTPUT ${manifest} CONTENT "${lines}")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(QV_INCLUDE_MANIFEST ${manifest} CACHE INTERNAL "The direct-include check's manifest")
  add_custom_target(qv_include_check ALL
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/includecheck.py ${manifest}
    COMMENT "Checking that every target includes only what it links directly" VERBATIM)
endfunction()

# qv_reached_folders(<out> <target>): the folders of every library made by
# qv_library that <target> links, directly or through the links of those it
# links (not through $<LINK_ONLY:...>).
function(qv_reached_folders out target)
  set(seen "")
  set(todo ${target})
  set(dirs "")
  list(LENGTH todo left)
  while(left GREATER 0)
    list(POP_FRONT todo t)
    list(LENGTH todo left)
    if(t IN_LIST seen OR NOT TARGET "${t}")
      continue()
    endif()
    list(APPEND seen ${t})
    get_property(d GLOBAL PROPERTY QV_LIBRARY_DIRS_${t})
    list(APPEND dirs ${d})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${t} LINK_LIBRARIES)
    endif()
    foreach(l IN LISTS links)
      if(links AND NOT l MATCHES "^(\\$<|::@)")
        list(APPEND todo ${l})
      endif()
    endforeach()
    list(LENGTH todo left)
  endwhile()
  list(REMOVE_DUPLICATES dirs)
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

# qv_passed_on(<out> <dirs> <deps>): the libraries of <deps> whose folders
# hold a header that a header of <dirs> includes; a dependency not made by
# qv_library (its folders unknown) counts as one.
function(qv_passed_on out dirs deps)
  set(names "")
  foreach(d IN LISTS dirs)
    file(GLOB headers ${d}/*.h)
    foreach(h IN LISTS headers)
      file(STRINGS ${h} found REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
      foreach(line IN LISTS found)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+).*" "\\1" name "${line}")
        list(APPEND names ${name})
      endforeach()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(passed "")
  foreach(dep IN LISTS deps)
    get_property(known GLOBAL PROPERTY QV_LIBRARY_DIRS_${dep} SET)
    if(NOT known)
      list(APPEND passed ${dep})
      continue()
    endif()
    get_property(dep_dirs GLOBAL PROPERTY QV_LIBRARY_DIRS_${dep})
    foreach(dd IN LISTS dep_dirs)
      foreach(name IN LISTS names)
        if(EXISTS ${dd}/${name} AND NOT dep IN_LIST passed)
          list(APPEND passed ${dep})
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(${out} ${passed} PARENT_SCOPE)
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
  qv_record_library(${Q_NAME} ${Q_DIRS})
  if(Q_NO_HEADER_CHECK)
    set_property(TARGET ${Q_NAME} PROPERTY QV_NO_INCLUDE_CHECK ON)
  else()
    qv_check_headers(${Q_NAME} ${Q_DIRS})
  endif()
  if(Q_INTERFACES)
    target_link_libraries(${Q_NAME} PUBLIC qv_interfaces)
  endif()
  # A dependant sees the folders of the DEPS this library's headers include
  # and no other: the rest is linked for its code alone (a static library's
  # private links reach the program as $<LINK_ONLY:...>).
  qv_passed_on(passed "${Q_DIRS}" "${Q_DEPS}")
  set(kept ${Q_DEPS})
  if(passed)
    list(REMOVE_ITEM kept ${passed})
  endif()
  target_link_libraries(${Q_NAME} PUBLIC ${passed} ${Q_SYSTEM_LIBS} Threads::Threads PRIVATE ${kept})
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
