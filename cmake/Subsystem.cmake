# One static library per source directory: tvn_<dir>, built from every .cpp in it.
# The libraries call each other freely, so whatever links the whole program
# links the group target tvn_all, which resolves them in one rescanned group.
set(TVN_SUBSYSTEMS "" CACHE INTERNAL "")
function(tvn_subsystem name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(tvn_${name} STATIC ${srcs})
  target_include_directories(tvn_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tvn_${name} PUBLIC tvn_deps)
  set(TVN_SUBSYSTEMS ${TVN_SUBSYSTEMS} tvn_${name} CACHE INTERNAL "")
endfunction()

# Tests of one directory: one GoogleTest program from every *_test.cpp in it.
function(tvn_test_dir name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs} ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE tvn_all GTest::gtest)
  target_compile_definitions(test_${name} PRIVATE
    TVN_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures")
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "OMP_NUM_THREADS=2")
endfunction()
