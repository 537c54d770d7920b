# cmake -DCORE_DIR=<folder> -P CoreHasNoQt.cmake
# Fails when any source under CORE_DIR includes a Qt header: the engine is shared with the
# command-line converter and must build without Qt. The link rule in src/CMakeLists.txt catches a
# Qt library; this catches a header that would only compile because the GUI's include paths leak.
if(NOT IS_DIRECTORY "${CORE_DIR}")
  message(FATAL_ERROR "CORE_DIR '${CORE_DIR}' is not a folder")
endif()
file(GLOB_RECURSE _sources LIST_DIRECTORIES false "${CORE_DIR}/*")
set(_found "")
foreach(_file IN LISTS _sources)
  file(STRINGS "${_file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](Q|q[a-z0-9_]*\\.h[>\"])")
  foreach(_line IN LISTS _lines)
    string(APPEND _found "\n  ${_file}: ${_line}")
  endforeach()
endforeach()
if(_found)
  message(FATAL_ERROR "Qt headers included under ${CORE_DIR}:${_found}")
endif()
list(LENGTH _sources _count)
if(_count EQUAL 0)
  message(FATAL_ERROR "no sources under ${CORE_DIR}")
endif()
message(STATUS "${_count} files under ${CORE_DIR}, none includes a Qt header")
