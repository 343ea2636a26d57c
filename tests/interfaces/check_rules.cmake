# Runs the include check (cmake/CheckIncludes.cmake) and the link check
# (cmake/check_links.sh) on trees written here: each refuses its violation
# with a message naming it, and passes the tree without it.
set(w ${TVN_WORK})
file(REMOVE_RECURSE ${w})

function(expect_run what want_fail pattern)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(text "${out}${err}")
  if(want_fail AND rc EQUAL 0)
    message(FATAL_ERROR "${what}: passed, should have been refused")
  elseif(NOT want_fail AND NOT rc EQUAL 0)
    message(FATAL_ERROR "${what}: refused, should have passed:\n${text}")
  endif()
  if(pattern AND NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: the message does not name the violation:\n${text}")
  endif()
endfunction()

# ---- includes: mme exports mme.h; likelihood includes mme's own header
file(WRITE ${w}/inc/src/mme/mme.h "#pragma once\n")
file(WRITE ${w}/inc/src/mme/mme_internal.h "#pragma once\n")
file(WRITE ${w}/inc/src/mme/build.cpp "#include \"mme/mme_internal.h\"\n")
file(WRITE ${w}/inc/tests/mme/build_test.cpp "#include \"mme/mme_internal.h\"\n")
file(WRITE ${w}/inc/src/likelihood/loglike.cpp "#include \"mme/mme.h\"\n")
file(WRITE ${w}/table.cmake "set(TVN_STAGES common mme likelihood)\nset(TVN_HEADERS_mme mme.h)\n")
set(check ${CMAKE_COMMAND} -DTVN_ROOT=${w}/inc -DTVN_TABLE=${w}/table.cmake -DTVN_STAMP=${w}/stamp
          -P ${TVN_SOURCE}/cmake/CheckIncludes.cmake)
expect_run("public includes" FALSE "" ${check})
file(WRITE ${w}/inc/src/likelihood/loglike.cpp "#include <mme/mme.h>\n#include <sys/types.h>\n#include <vector>\n")
expect_run("public includes in angle brackets" FALSE "" ${check})
file(WRITE ${w}/inc/src/likelihood/loglike.cpp "#include \"mme/mme.h\"\n  #  include \"mme/mme_internal.h\"\n")
expect_run("an include of mme/mme_internal.h from src/likelihood" TRUE
           "src/likelihood/loglike.cpp: includes mme/mme_internal.h, which mme does not export" ${check})
file(WRITE ${w}/inc/src/likelihood/loglike.cpp "#include <mme/mme.h>\n#include <mme/mme_internal.h>\n")
expect_run("an include of <mme/mme_internal.h> from src/likelihood" TRUE
           "src/likelihood/loglike.cpp: includes mme/mme_internal.h, which mme does not export" ${check})
file(WRITE ${w}/inc/src/likelihood/loglike.cpp "#include <../mme/mme.h>\n")
expect_run("a path out of the directory in angle brackets" TRUE "a path out of its directory" ${check})
file(WRITE ${w}/inc/src/likelihood/loglike.cpp "#include \"../mme/mme.h\"\n")
expect_run("a path out of the directory" TRUE "a path out of its directory" ${check})

# ---- links: likelihood may call common; common calls likelihood
file(WRITE ${w}/lnk/common.cpp "int tvn_common_value() { return 1; }\n")
file(WRITE ${w}/lnk/likelihood.cpp "int tvn_common_value();\nint tvn_like_value() { return tvn_common_value() + 1; }\n")
file(WRITE ${w}/lnk/back.cpp "int tvn_like_value();\nint tvn_back() { return tvn_like_value(); }\n")
foreach(f common likelihood back)
  execute_process(COMMAND ${TVN_CXX} -c ${w}/lnk/${f}.cpp -o ${w}/lnk/${f}.o RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot compile ${f}.cpp")
  endif()
endforeach()
execute_process(COMMAND ${TVN_AR} qc ${w}/lnk/libtvn_likelihood.a ${w}/lnk/likelihood.o)
execute_process(COMMAND ${TVN_AR} qc ${w}/lnk/libtvn_common.a ${w}/lnk/common.o)
file(WRITE ${w}/links.txt "common ${w}/lnk/libtvn_common.a\nlikelihood ${w}/lnk/libtvn_likelihood.a common\n")
set(links sh ${TVN_SOURCE}/cmake/check_links.sh ${w}/links.txt ${TVN_NM})
expect_run("calls to declared libraries" FALSE "" ${links})
execute_process(COMMAND ${TVN_AR} qc ${w}/lnk/libtvn_common.a ${w}/lnk/back.o)
expect_run("a call from common to a later stage" TRUE
           "tvn_common calls tvn_like_value\\(\\), defined in tvn_likelihood" ${links})
