# The includes between directories: a file may include from another stage
# only the headers that stage lists under HEADERS in src/CMakeLists.txt, and
# no path into src leaves its directory with "..". A file of src/<dir> or tests/<dir>
# may include every header of src/<dir> (a stage's tests test its pieces);
# tests/support, tests/e2e and bench only public ones. A test header
# tests/<dir>/<name>.h found before src/<dir>/<name>.h is not a stage's.
#
# Run at configure time by tvn_check_interfaces() (a violation stops the
# configuration) and before every build by the target check_includes (the
# same scan as a script: cmake -DTVN_ROOT=... -DTVN_TABLE=... -DTVN_STAMP=...
# -P CheckIncludes.cmake), so an include added later stops the build.

# Scans the tree below root against the table of TVN_STAGES and
# TVN_HEADERS_<stage>; every violation becomes a line of errors_out.
function(_tvn_scan_includes root errors_out)
  file(GLOB_RECURSE files RELATIVE ${root}
    ${root}/src/*.h ${root}/src/*.cpp ${root}/tests/*.h ${root}/tests/*.cpp
    ${root}/bench/*.h ${root}/bench/*.cpp)
  set(errors "")
  foreach(f ${files})
    set(top "")
    set(own "")
    if(f MATCHES "^(src|tests|bench)/([^/]+)/")
      set(top ${CMAKE_MATCH_1})
      set(own ${CMAKE_MATCH_2})
    endif()
    file(STRINGS ${root}/${f} incs REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line ${incs})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*" "\\1" inc "${line}")
      if(inc MATCHES "\\.\\.")
        if(top STREQUAL "src" OR inc MATCHES "(^|/)src/")
          string(APPEND errors "  ${f}: includes \"${inc}\", a path out of its directory\n")
        endif()
        continue()
      endif()
      if(NOT inc MATCHES "^([a-z_0-9]+)/([^/]+)$")
        continue()
      endif()
      set(d ${CMAKE_MATCH_1})
      set(h ${CMAKE_MATCH_2})
      list(FIND TVN_STAGES ${d} known)
      if(known LESS 0 OR d STREQUAL own OR NOT EXISTS ${root}/src/${d}/${h})
        continue()
      endif()
      if(top STREQUAL "tests" AND EXISTS ${root}/tests/${d}/${h})
        continue()
      endif()
      set(public ${TVN_HEADERS_${d}})
      list(FIND public "*" all)
      list(FIND public ${h} listed)
      if(all LESS 0 AND listed LESS 0)
        string(APPEND errors "  ${f}: includes ${d}/${h}, which ${d} does not export"
                             " (its public headers: ${public})\n")
      endif()
    endforeach()
  endforeach()
  set(${errors_out} "${errors}" PARENT_SCOPE)
endfunction()

function(_tvn_report_includes errors)
  if(errors)
    message(FATAL_ERROR "An include of another stage's own header:\n${errors}"
      "Include the stage's public header instead; what other stages need goes there "
      "(or into a header listed under HEADERS of the stage in src/CMakeLists.txt).")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND TVN_TABLE)
  include(${TVN_TABLE})
  _tvn_scan_includes(${TVN_ROOT} errors)
  _tvn_report_includes("${errors}")
  file(TOUCH ${TVN_STAMP})
  return()
endif()

# After every stage is declared: the table of public headers written for the
# build-time check, the check run now, and the target that runs it again
# whenever a file of the tree changes. Every library waits for that target.
function(tvn_check_interfaces)
  set(table "set(TVN_STAGES ${TVN_LIBRARIES})\n")
  foreach(s ${TVN_LIBRARIES})
    get_property(h GLOBAL PROPERTY TVN_HEADERS_${s})
    string(APPEND table "set(TVN_HEADERS_${s} \"${h}\")\n")
  endforeach()
  set(tablefile ${PROJECT_BINARY_DIR}/tvn_interfaces.cmake)
  file(WRITE ${tablefile} "${table}")
  include(${tablefile})
  _tvn_scan_includes(${PROJECT_SOURCE_DIR} errors)
  _tvn_report_includes("${errors}")

  file(GLOB_RECURSE watched CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/src/*.h ${PROJECT_SOURCE_DIR}/src/*.cpp
    ${PROJECT_SOURCE_DIR}/tests/*.h ${PROJECT_SOURCE_DIR}/tests/*.cpp
    ${PROJECT_SOURCE_DIR}/bench/*.h ${PROJECT_SOURCE_DIR}/bench/*.cpp)
  set(stamp ${PROJECT_BINARY_DIR}/tvn_includes.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DTVN_ROOT=${PROJECT_SOURCE_DIR} -DTVN_TABLE=${tablefile}
            -DTVN_STAMP=${stamp} -P ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
    DEPENDS ${watched} ${tablefile} ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
    COMMENT "Checking the includes between stages" VERBATIM)
  add_custom_target(check_includes ALL DEPENDS ${stamp})
  foreach(s ${TVN_LIBRARIES})
    add_dependencies(tvn_${s} check_includes)
  endforeach()
endfunction()
