# The manual page motorcal(1), made at build time from the tool's own help
# by help2man (Debian package help2man) and installed with the tool. Without
# help2man there is no page; the install test then does not look for one.
find_program(MOTORCAL_HELP2MAN help2man)
mark_as_advanced(MOTORCAL_HELP2MAN)
if(TARGET motorcal_tool AND MOTORCAL_HELP2MAN)
  include(GNUInstallDirs)
  set(_motorcal_page "${PROJECT_BINARY_DIR}/man/motorcal.1")
  add_custom_command(OUTPUT "${_motorcal_page}"
    COMMAND "${CMAKE_COMMAND}" "-DTOOL=$<TARGET_FILE:motorcal_tool>"
            "-DHELP2MAN=${MOTORCAL_HELP2MAN}" "-DOUTPUT=${_motorcal_page}"
            -P "${PROJECT_SOURCE_DIR}/cmake/write_manual_page.cmake"
    DEPENDS motorcal_tool "${PROJECT_SOURCE_DIR}/cmake/write_manual_page.cmake"
    COMMENT "Writing the manual page motorcal.1"
    VERBATIM)
  add_custom_target(motorcal_manual_page ALL DEPENDS "${_motorcal_page}")
  install(FILES "${_motorcal_page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endif()
