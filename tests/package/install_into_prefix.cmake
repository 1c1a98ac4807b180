# cmake -DBUILD_DIR=... -DPREFIX=... -DLIBDIR=... -DINCLUDEDIR=... -DVERSION=X.Y.Z
#       -DLIBRARY_TYPE=SHARED_LIBRARY|STATIC_LIBRARY [-DOBJDUMP=...]
#       [-DTOOL=bin/motorcal] [-DMANDIR=share/man [-DMAN=/usr/bin/man]] -P this
# Installs the build into an empty PREFIX and checks that the library, its
# headers and both package descriptions arrived, and the SONAME; with TOOL,
# that the tool arrived and, run from the prefix, reports VERSION; with
# MANDIR, that its manual page arrived and (with MAN) that `man motorcal`
# finds it there and shows every subcommand.
foreach(_var BUILD_DIR PREFIX LIBDIR INCLUDEDIR VERSION LIBRARY_TYPE)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "${_var} not given")
  endif()
endforeach()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${_rc})")
endif()

string(REGEX MATCH "^[0-9]+" _major "${VERSION}")
set(_expected
  "${INCLUDEDIR}/motorcal/motorcal.h"
  "${INCLUDEDIR}/motorcal/motor_calibrator.h"
  "${INCLUDEDIR}/motorcal/motor_calculator.h"
  "${INCLUDEDIR}/motorcal/records.h"
  "${INCLUDEDIR}/motorcal/export.h"
  "${INCLUDEDIR}/motorcal/version.h"
  "${LIBDIR}/cmake/motorcal/motorcalConfig.cmake"
  "${LIBDIR}/cmake/motorcal/motorcalConfigVersion.cmake"
  "${LIBDIR}/cmake/motorcal/motorcal-targets.cmake"
  "${LIBDIR}/pkgconfig/motorcal.pc")
if(LIBRARY_TYPE STREQUAL "SHARED_LIBRARY")
  list(APPEND _expected "${LIBDIR}/libmotorcal.so.${VERSION}" "${LIBDIR}/libmotorcal.so.${_major}"
       "${LIBDIR}/libmotorcal.so")
else()
  list(APPEND _expected "${LIBDIR}/libmotorcal.a")
endif()
foreach(_file IN LISTS _expected)
  if(NOT EXISTS "${PREFIX}/${_file}")
    message(FATAL_ERROR "not installed: ${_file}")
  endif()
endforeach()
file(GLOB _stray "${PREFIX}/${INCLUDEDIR}/motorcal/*.in")
if(_stray)
  message(FATAL_ERROR "templates installed as headers: ${_stray}")
endif()

# Hosts link the versioned name: the SONAME carries the major version only.
if(LIBRARY_TYPE STREQUAL "SHARED_LIBRARY" AND OBJDUMP)
  execute_process(COMMAND "${OBJDUMP}" -p "${PREFIX}/${LIBDIR}/libmotorcal.so.${VERSION}"
                  OUTPUT_VARIABLE _headers RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT _headers MATCHES "SONAME +libmotorcal\\.so\\.${_major}\n")
    message(FATAL_ERROR "SONAME is not libmotorcal.so.${_major}:\n${_headers}")
  endif()
endif()
if(TOOL)
  if(NOT EXISTS "${PREFIX}/${TOOL}")
    message(FATAL_ERROR "not installed: ${TOOL}")
  endif()
  set(ENV{LD_LIBRARY_PATH} "${PREFIX}/${LIBDIR}:$ENV{LD_LIBRARY_PATH}")
  execute_process(COMMAND "${PREFIX}/${TOOL}" --version
                  OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc)
  string(FIND "${_out}" "${VERSION}" _at)
  if(NOT _rc EQUAL 0 OR _at EQUAL -1)
    message(FATAL_ERROR "${TOOL} --version gave status ${_rc}:
${_out}${_err}")
  endif()
endif()
if(MANDIR)
  set(_page "${PREFIX}/${MANDIR}/man1/motorcal.1")
  if(NOT EXISTS "${_page}")
    message(FATAL_ERROR "not installed: ${MANDIR}/man1/motorcal.1")
  endif()
  # The sections beyond the options, and no build date of its own making.
  file(READ "${_page}" _roff)
  foreach(_section DESCRIPTION FILES "UNITS AND SIGNS" "EXIT STATUS" EXAMPLES SUBCOMMANDS)
    if(NOT _roff MATCHES "\n\\.SH \"?${_section}\"?\n")
      message(FATAL_ERROR "${MANDIR}/man1/motorcal.1 has no section ${_section}")
    endif()
  endforeach()
  if(MAN)
    set(ENV{MANPATH} "${PREFIX}/${MANDIR}")
    set(ENV{MANWIDTH} 80)
    execute_process(COMMAND "${MAN}" -P cat motorcal
                    OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc)
    foreach(_sub demo calibrate correct plot lines check table)
      string(FIND "${_out}" "motorcal ${_sub} [OPTIONS]" _at)
      if(NOT _rc EQUAL 0 OR _at EQUAL -1)
        message(FATAL_ERROR "man motorcal (status ${_rc}) does not show \"motorcal ${_sub}\":
${_out}${_err}")
      endif()
    endforeach()
  endif()
endif()
message(STATUS "motorcal ${VERSION} installed into ${PREFIX}")
