# devmon demo as a user runs it, checked from outside: its record, the simulator's trace and the
# files it writes. Included from this folder's CMakeLists.txt.
add_executable(tulmex_demo_tests tools/demo_test.cpp)
target_link_libraries(tulmex_demo_tests PRIVATE tulmex_test_support GTest::gtest_main)
target_compile_definitions(tulmex_demo_tests PRIVATE DEVMON="$<TARGET_FILE:devmon>"
  DEVMON_INSTALL_LIBDIR="${CMAKE_INSTALL_LIBDIR}")
add_dependencies(tulmex_demo_tests devmon tulmex-devsim morlept lorvenic)
# The two runs of the demo side by side under a parallel ctest.
foreach(group KeptDemo DemoTest)
  add_test(NAME system_demo_${group} COMMAND tulmex_demo_tests --gtest_filter=${group}.*)
  set_tests_properties(system_demo_${group} PROPERTIES TIMEOUT 240)
endforeach()
