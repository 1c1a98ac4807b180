# The compensation-table unit: the table computation and the grid-fit report
# (fit_report.h) that the motorcal tool and the Python module share, so that
# both give the same table bit for bit and the same report.
# Built on the library's public interface only; built only when something
# links it.
add_library(motorcal_table STATIC EXCLUDE_FROM_ALL
  "${CMAKE_CURRENT_LIST_DIR}/compensation_table.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/fit_report.cpp")
target_include_directories(motorcal_table PUBLIC "${CMAKE_CURRENT_LIST_DIR}")
target_compile_features(motorcal_table PUBLIC cxx_std_20)
# The same arithmetic in every host: no fused multiply-adds.
target_compile_options(motorcal_table PRIVATE -ffp-contract=off)
# The Python module is a shared object.
set_target_properties(motorcal_table PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(motorcal_table PUBLIC motorcal::motorcal PRIVATE motorcal_warnings)
