# The status monitor and quick scan through real processes: a status host whose polling thread
# runs its passes in a hundredth of their time, clients of libtulmex.so, the simulator program
# changed while they run, and real settings files. Included from this folder's CMakeLists.txt.

# The status host: the library's own objects and the sources of its POSIX backend, as the library
# is made of them, with waits, sleeps, posts and its own module replaced in the platform table.
get_target_property(tulmex_monitor_posix_sources tulmex SOURCES)
get_target_property(tulmex_monitor_posix_dir tulmex SOURCE_DIR)
set(tulmex_monitor_probe_sources library/monitor_probe.cpp)
foreach(source IN LISTS tulmex_monitor_posix_sources)
  if(IS_ABSOLUTE ${source})
    list(APPEND tulmex_monitor_probe_sources ${source})
  else()
    list(APPEND tulmex_monitor_probe_sources ${tulmex_monitor_posix_dir}/${source})
  endif()
endforeach()
add_executable(tulmex_monitor_probe ${tulmex_monitor_probe_sources})
target_include_directories(tulmex_monitor_probe PRIVATE ${PROJECT_SOURCE_DIR}
  $<TARGET_PROPERTY:tulmex,INCLUDE_DIRECTORIES>)
target_compile_definitions(tulmex_monitor_probe PRIVATE
  $<TARGET_PROPERTY:tulmex,COMPILE_DEFINITIONS>)
target_link_libraries(tulmex_monitor_probe PRIVATE tulmex_core tulmex-host Threads::Threads
  ${CMAKE_DL_LIBS})

add_executable(tulmex_monitor_tests library/monitor_test.cpp library/quick_scan_test.cpp ../support/process.cpp)
target_include_directories(tulmex_monitor_tests PRIVATE ${PROJECT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tulmex_monitor_tests PRIVATE tulmex_test_support tulmex_devhost_server tulmex_sim tulmex_record_look
  GTest::gtest_main)
target_compile_definitions(tulmex_monitor_tests PRIVATE
  TULMEX_MONITOR_PROBE="$<TARGET_FILE:tulmex_monitor_probe>"
  TULMEX_SYSTEM_CLIENT="$<TARGET_FILE:tulmex_system_client>"
  TULMEX_DEVSIM="$<TARGET_FILE:tulmex-devsim>"
  TULMEX_MODULE_DIR="$<TARGET_FILE_DIR:morlept>"
  TULMEX_LORVENIC="$<TARGET_FILE:lorvenic>")
add_dependencies(tulmex_monitor_tests tulmex_monitor_probe
  tulmex_system_client tulmex-devsim morlept lorvenic)
# One test a group, so that a parallel ctest runs them side by side.
foreach(group StatusHost PortTaken Stopping KilledStatusHost QuickScanFiles)
  add_test(NAME system_monitor_${group} COMMAND tulmex_monitor_tests --gtest_filter=*${group}.*)
  set_tests_properties(system_monitor_${group} PROPERTIES TIMEOUT 240)
endforeach()
