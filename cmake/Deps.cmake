# External libraries: OpenMP, BLAS/LAPACK (OpenBLAS), METIS, AMD and CHOLMOD.
find_package(OpenMP REQUIRED COMPONENTS CXX)
set(BLA_VENDOR OpenBLAS)
find_package(BLAS REQUIRED)
find_package(LAPACK REQUIRED)

find_path(METIS_INCLUDE_DIR metis.h)
find_library(METIS_LIBRARY metis)
find_path(SUITESPARSE_INCLUDE_DIR cholmod.h PATH_SUFFIXES suitesparse)
find_library(CHOLMOD_LIBRARY cholmod)
find_library(AMD_LIBRARY amd)
find_library(SUITESPARSECONFIG_LIBRARY suitesparseconfig)
foreach(v METIS_INCLUDE_DIR METIS_LIBRARY SUITESPARSE_INCLUDE_DIR CHOLMOD_LIBRARY AMD_LIBRARY)
  if(NOT ${v})
    message(FATAL_ERROR "${v} not found: run scripts/setup.sh to install the build dependencies")
  endif()
endforeach()

add_library(tvn_deps INTERFACE)
target_include_directories(tvn_deps INTERFACE ${METIS_INCLUDE_DIR} ${SUITESPARSE_INCLUDE_DIR})
target_link_libraries(tvn_deps INTERFACE OpenMP::OpenMP_CXX ${CHOLMOD_LIBRARY} ${AMD_LIBRARY}
  ${SUITESPARSECONFIG_LIBRARY} ${METIS_LIBRARY} ${LAPACK_LIBRARIES} ${BLAS_LIBRARIES})
