# qv_library(NAME <target> DIRS <dir>... [INTERFACES] [DEPS <target>...]
#            [SYSTEM_LIBS <lib>...])
# A static library made of every .cpp/.c file in the listed folders (not
# recursive), so adding a source file needs no edit here. A library whose
# folders are still empty builds from a generated empty unit.
# Include paths follow the layers: a library exposes only its own folders
# (and Include/, the shared interfaces, with INTERFACES); a dependant gets
# the folders of lower layers through DEPS, so no layer can include a header
# of one above it.
function(qv_library)
  cmake_parse_arguments(Q "INTERFACES" "NAME" "DIRS;DEPS;SYSTEM_LIBS" ${ARGN})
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
  if(Q_INTERFACES)
    target_include_directories(${Q_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/Include)
  endif()
  target_link_libraries(${Q_NAME} PUBLIC ${Q_DEPS} ${Q_SYSTEM_LIBS} Threads::Threads)
endfunction()
