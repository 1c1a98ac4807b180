# cmake -DPREFIX=... -DLIBDIR=... -DSOURCE=consumer.cpp -DWORK_DIR=... -DVERSION=X.Y.Z
#       -DPKG_CONFIG=... -DCXX=... [-DCXX_FLAGS=...] [-DLINK_FLAGS=...] -P this
# Builds the consumer against the installed prefix the way a Makefile would,
# `c++ consumer.cpp $(pkg-config --cflags --libs motorcal)`, and runs it.
foreach(_var PREFIX LIBDIR SOURCE WORK_DIR VERSION PKG_CONFIG CXX)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "${_var} not given")
  endif()
endforeach()

set(ENV{PKG_CONFIG_PATH} "${PREFIX}/${LIBDIR}/pkgconfig")
function(pkg_config out)
  execute_process(COMMAND "${PKG_CONFIG}" ${ARGN} motorcal
                  OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "pkg-config ${ARGN} motorcal failed: ${_err}")
  endif()
  set(${out} "${_out}" PARENT_SCOPE)
endfunction()

pkg_config(_version --modversion)
if(NOT _version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config reports version ${_version}, expected ${VERSION}")
endif()
pkg_config(_pcfiledir --variable=pcfiledir)
file(REAL_PATH "${_pcfiledir}" _pcfiledir)
file(REAL_PATH "${PREFIX}/${LIBDIR}/pkgconfig" _expected_dir)
if(NOT _pcfiledir STREQUAL _expected_dir)
  message(FATAL_ERROR "pkg-config used ${_pcfiledir}, not the prefix's ${_expected_dir}")
endif()
pkg_config(_flags --cflags --libs)
message(STATUS "pkg-config --cflags --libs motorcal: ${_flags}")
separate_arguments(_flags UNIX_COMMAND "${_flags}")
separate_arguments(_cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
separate_arguments(_link_flags UNIX_COMMAND "${LINK_FLAGS}")

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(_program "${WORK_DIR}/consumer")
execute_process(
  COMMAND "${CXX}" ${_cxx_flags} -std=c++20 -Wall -Wextra -Wpedantic -Werror "${SOURCE}"
          -o "${_program}" ${_flags} ${_link_flags}
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "compiling the consumer with pkg-config's flags failed")
endif()

set(ENV{LD_LIBRARY_PATH} "${PREFIX}/${LIBDIR}:$ENV{LD_LIBRARY_PATH}")
execute_process(COMMAND "${_program}" OUTPUT_VARIABLE _out RESULT_VARIABLE _rc)
message(STATUS "${_out}")
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "the consumer failed (${_rc})")
endif()
