# The manual page motorcal(1), made at build time from the tool's own help
# by help2man (Debian package help2man) and installed with the tool. Without
# help2man there is no page; the install test then does not look for one.
find_program(MOTORCAL_HELP2MAN help2man)
mark_as_advanced(MOTORCAL_HELP2MAN)
if(TARGET motorcal_tool AND MOTORCAL_HELP2MAN)
  include(GNUInstallDirs)
  set(_motorcal_page "${PROJECT_BINARY_DIR}/man/motorcal.1")
  # The page's date: SOURCE_DATE_EPOCH when the build gives one, else the
  # commit's date, else a fixed day, so that two builds of one commit give
  # the same page.
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(_motorcal_epoch "$ENV{SOURCE_DATE_EPOCH}")
  else()
    set(_motorcal_epoch "")
    find_package(Git QUIET)
    if(GIT_FOUND)
      execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct
                      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                      OUTPUT_VARIABLE _motorcal_epoch ERROR_QUIET
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
    if(NOT _motorcal_epoch MATCHES "^[0-9]+$")
      set(_motorcal_epoch 1704067200)  # 2024-01-01
    endif()
  endif()
  add_custom_command(OUTPUT "${_motorcal_page}"
    COMMAND "${CMAKE_COMMAND}" "-DTOOL=$<TARGET_FILE:motorcal_tool>"
            "-DHELP2MAN=${MOTORCAL_HELP2MAN}" "-DOUTPUT=${_motorcal_page}"
            "-DEPOCH=${_motorcal_epoch}"
            -P "${PROJECT_SOURCE_DIR}/cmake/write_manual_page.cmake"
    DEPENDS motorcal_tool "${PROJECT_SOURCE_DIR}/cmake/write_manual_page.cmake"
    COMMENT "Writing the manual page motorcal.1"
    VERBATIM)
  add_custom_target(motorcal_manual_page ALL DEPENDS "${_motorcal_page}")
  install(FILES "${_motorcal_page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endif()
