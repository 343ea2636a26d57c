# One static library per source directory: tvn_<dir>, built from every .cpp in
# src/<dir> (a main.cpp excepted) and linking the libraries it calls:
#   tvn_subsystem(<dir> DEPS <dirs it calls>)
# The libraries form a graph without cycles: a DEPS entry must be declared
# before (src/CMakeLists.txt lists them in run order), so a stage links only
# earlier stages and common, and a call to a later stage fails to link.
set(TVN_LIBRARIES "" CACHE INTERNAL "")
function(tvn_subsystem name)
  cmake_parse_arguments(arg "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  set(deps "")
  foreach(d ${arg_DEPS})
    if(NOT TARGET tvn_${d})
      message(FATAL_ERROR "tvn_subsystem(${name}): ${d} must be declared before ${name}")
    endif()
    list(APPEND deps tvn_${d})
  endforeach()
  add_library(tvn_${name} STATIC ${srcs})
  target_include_directories(tvn_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tvn_${name} PUBLIC ${deps} tvn_deps)
  set(TVN_LIBRARIES ${TVN_LIBRARIES} ${name} CACHE INTERNAL "")
endfunction()

# Tests of one directory: one GoogleTest program from every *_test.cpp in it,
# linking the libraries the tests call (DEPS; default: the library of the same
# name, if there is one) and, through them, their dependencies. The tests' own
# sources are compiled at -O1 (the libraries keep the build type's flags);
# Debug builds keep -O0.
function(tvn_test_dir name)
  cmake_parse_arguments(arg "" "" "DEPS" ${ARGN})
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
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "OMP_NUM_THREADS=2")
endfunction()
