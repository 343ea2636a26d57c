# One static library per source directory: tvn_<dir>, built from every .cpp in
# src/<dir> (a main.cpp excepted) and linking the libraries it calls:
#   tvn_subsystem(<dir> DEPS <dirs it calls> HEADERS <its public headers>)
# The libraries form a graph without cycles: a DEPS entry must be declared
# before (src/CMakeLists.txt lists them in run order), so a stage links only
# earlier stages and common. HEADERS lists the headers of src/<dir> that
# other directories may include (every other header is the stage's own);
# common, the shared records and tools, exports all its headers (ALL_HEADERS).
# Two checks hold these rules: the includes at configure time and again
# before every build (cmake/CheckIncludes.cmake), the calls between the
# libraries before the executable is linked (cmake/check_links.sh).
set(TVN_LIBRARIES "" CACHE INTERNAL "")
function(tvn_subsystem name)
  cmake_parse_arguments(arg "ALL_HEADERS" "" "DEPS;HEADERS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  set(deps "")
  foreach(d ${arg_DEPS})
    if(NOT TARGET tvn_${d})
      message(FATAL_ERROR "tvn_subsystem(${name}): ${d} must be declared before ${name}")
    endif()
    list(APPEND deps tvn_${d})
  endforeach()
  if(arg_ALL_HEADERS)
    set(arg_HEADERS "*")
  endif()
  foreach(h ${arg_HEADERS})
    if(NOT h STREQUAL "*" AND NOT EXISTS ${PROJECT_SOURCE_DIR}/src/${name}/${h})
      message(FATAL_ERROR "tvn_subsystem(${name}): HEADERS names ${h}, which is not in src/${name}")
    endif()
  endforeach()
  add_library(tvn_${name} STATIC ${srcs})
  target_include_directories(tvn_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tvn_${name} PUBLIC ${deps} tvn_deps)
  set(TVN_LIBRARIES ${TVN_LIBRARIES} ${name} CACHE INTERNAL "")
  set_property(GLOBAL PROPERTY TVN_HEADERS_${name} "${arg_HEADERS}")
  set_property(GLOBAL PROPERTY TVN_DEPS_${name} "${arg_DEPS}")
endfunction()

# The calls between the libraries, checked before exe is linked
# (cmake/check_links.sh): the table of every library with its archive and
# the libraries it may call, its DEPS followed through.
function(tvn_check_links exe)
  set(lines "")
  foreach(s ${TVN_LIBRARIES})
    get_property(todo GLOBAL PROPERTY TVN_DEPS_${s})
    set(closure "")
    while(todo)
      list(POP_FRONT todo d)
      if(NOT d IN_LIST closure)
        list(APPEND closure ${d})
        get_property(more GLOBAL PROPERTY TVN_DEPS_${d})
        list(APPEND todo ${more})
      endif()
    endwhile()
    list(JOIN closure " " closure)
    string(APPEND lines "${s} $<TARGET_FILE:tvn_${s}> ${closure}\n")
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/tvn_links.txt CONTENT "${lines}")
  add_custom_command(TARGET ${exe} PRE_LINK
    COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/check_links.sh ${PROJECT_BINARY_DIR}/tvn_links.txt ${CMAKE_NM}
    COMMENT "Checking the calls between the libraries" VERBATIM)
endfunction()

# Tests of one directory: one GoogleTest program from every *_test.cpp in it,
# linking the libraries the tests call (DEPS; default: the library of the same
# name, if there is one) and, through them, their dependencies. The tests' own
# sources are compiled at -O1 (the libraries keep the build type's flags);
# Debug builds keep -O0.
# OMP_THREADS: the OpenMP runtime's maximum the tests run with (default 2);
# "unset" leaves it to the runtime (the CPUs of the process), as a user's
# run has it. A run's thread count stays within that maximum.
function(tvn_test_dir name)
  cmake_parse_arguments(arg "" "OMP_THREADS" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  if(NOT arg_DEPS AND TARGET tvn_${name})
    set(arg_DEPS ${name})
  endif()
  list(TRANSFORM arg_DEPS PREPEND tvn_)
  add_executable(test_${name} ${srcs} ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${arg_DEPS} GTest::gtest)
  target_compile_options(test_${name} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1>)
  target_compile_definitions(test_${name} PRIVATE
    TVN_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures")
  if(NOT arg_OMP_THREADS)
    set(arg_OMP_THREADS 2)
  endif()
  if(arg_OMP_THREADS STREQUAL "unset")
    set(env ENVIRONMENT_MODIFICATION "OMP_NUM_THREADS=unset:")
  else()
    set(env ENVIRONMENT "OMP_NUM_THREADS=${arg_OMP_THREADS}")
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "*-*Stress*"
    PROPERTIES ${env})
  # Stress tests of the threaded kernels (suites named *Stress) run alone:
  # they start many teams of up to 15 threads and compare every run bit for
  # bit, and tests running beside them would only make their teams wait.
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "*Stress*"
    PROPERTIES ${env} RUN_SERIAL TRUE)
endfunction()
