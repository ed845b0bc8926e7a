# The device host, its client in the POSIX layer, the simulator program, and the port arbitration
# between client processes on them. Included from this folder's CMakeLists.txt.

# The client process of the tests, linked against libtulmex.so.
add_executable(tulmex_sys_client devhost_sys_client.cpp)
target_include_directories(tulmex_sys_client PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tulmex_sys_client PRIVATE tulmex)

# The host on its own, and the POSIX layer's client calls against it in this process.
set(TULMEX_POSIX ${PROJECT_SOURCE_DIR}/src/platform/posix)
add_executable(tulmex_devhost_tests
  devhost_server_test.cpp
  devhost_client_test.cpp
  ${TULMEX_POSIX}/devhost_link.cpp
  ${TULMEX_POSIX}/devhost_handles.cpp
  ${TULMEX_POSIX}/devices.cpp
  ${TULMEX_POSIX}/services.cpp
  ${TULMEX_POSIX}/settings.cpp
  ${TULMEX_POSIX}/system_calls.cpp)
target_include_directories(tulmex_devhost_tests PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tulmex_devhost_tests PRIVATE tulmex_device_host GTest::gtest ${CMAKE_DL_LIBS})
add_test(NAME system_devhost COMMAND tulmex_devhost_tests)

# Client processes on a host in the test process, and on the simulator program.
add_executable(tulmex_process_tests arbitration_processes_test.cpp driver_install_test.cpp)
target_include_directories(tulmex_process_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(tulmex_process_tests PRIVATE tulmex_device_host GTest::gtest_main)
target_compile_definitions(tulmex_process_tests PRIVATE
  TULMEX_SYS_CLIENT="$<TARGET_FILE:tulmex_sys_client>"
  TULMEX_DEVSIM="$<TARGET_FILE:tulmex-devsim>")
add_dependencies(tulmex_process_tests tulmex_sys_client tulmex-devsim)
add_test(NAME system_processes COMMAND tulmex_process_tests --gtest_filter=-Clients/StressTest.*)
# The stress runs print their figures ("[ figures  ]" lines); each is a test of its own so that a
# parallel ctest runs them beside the others.
foreach(run xp vista)
  add_test(NAME system_stress_${run}
    COMMAND tulmex_process_tests --gtest_filter=Clients/StressTest.EightProcesses/${run})
endforeach()

set_tests_properties(system_devhost system_processes system_stress_xp system_stress_vista
  PROPERTIES TIMEOUT 240)
