# The grid-fit commands (report, fit, calibrate --fit) and the grid-fit
# report unit behind them. Included from CMakeLists.txt, whose tool_case()
# it uses.

add_executable(fit_report_test fit_report_test.cpp)
target_link_libraries(fit_report_test PRIVATE motorcal_table motorcal_warnings GTest::gtest_main)
target_compile_options(fit_report_test PRIVATE -ffp-contract=off)
gtest_discover_tests(fit_report_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
