# The table subcommand and the compensation-table unit behind it.
# Included from CMakeLists.txt, whose tool_case() it uses.

add_executable(compensation_table_test compensation_table_test.cpp)
target_link_libraries(compensation_table_test PRIVATE motorcal_table motorcal_warnings
  GTest::gtest_main)
target_compile_options(compensation_table_test PRIVATE -ffp-contract=off)
gtest_discover_tests(compensation_table_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
