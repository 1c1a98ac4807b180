# The unit the motorcal tool and the Python module share beside the library:
# the grid-fit report (fit_report.h), so that both give the same report.
# The compensation table itself is the library's (motorcal/compensation_table.h).
# Built on the library's public interface only; built only when something
# links it.
add_library(motorcal_table STATIC EXCLUDE_FROM_ALL
  "${CMAKE_CURRENT_LIST_DIR}/fit_report.cpp")
target_include_directories(motorcal_table PUBLIC "${CMAKE_CURRENT_LIST_DIR}")
target_compile_features(motorcal_table PUBLIC cxx_std_20)
# The same arithmetic in every host: no fused multiply-adds.
target_compile_options(motorcal_table PRIVATE -ffp-contract=off)
# The Python module is a shared object.
set_target_properties(motorcal_table PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(motorcal_table PUBLIC motorcal::motorcal PRIVATE motorcal_warnings)
