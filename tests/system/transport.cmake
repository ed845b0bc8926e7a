# The product's device on every transport through real processes: the simulator program's
# machine, the resolver module, and clients that check, open and use the device. Included from
# this folder's CMakeLists.txt.

# The probe: the library's own objects and the sources of its POSIX backend (as the library is
# made of them), linked into a program that replaces Sleep and CreateFileA in the platform table.
get_target_property(tulmex_posix_sources tulmex SOURCES)
get_target_property(tulmex_posix_dir tulmex SOURCE_DIR)
set(tulmex_probe_sources library/transport_probe.cpp)
foreach(source IN LISTS tulmex_posix_sources)
  if(IS_ABSOLUTE ${source})
    list(APPEND tulmex_probe_sources ${source})
  else()
    list(APPEND tulmex_probe_sources ${tulmex_posix_dir}/${source})
  endif()
endforeach()
add_executable(tulmex_transport_probe ${tulmex_probe_sources})
target_include_directories(tulmex_transport_probe PRIVATE ${PROJECT_SOURCE_DIR}
  $<TARGET_PROPERTY:tulmex,INCLUDE_DIRECTORIES>)
target_compile_definitions(tulmex_transport_probe PRIVATE
  $<TARGET_PROPERTY:tulmex,COMPILE_DEFINITIONS>)
target_link_libraries(tulmex_transport_probe PRIVATE tulmex_core tulmex-host Threads::Threads
  ${CMAKE_DL_LIBS})

# A process that loads the resolver module and calls it as the library does.
add_executable(tulmex_transport_resolve library/transport_resolve.cpp)
target_link_libraries(tulmex_transport_resolve PRIVATE ${CMAKE_DL_LIBS})

add_executable(tulmex_transport_tests
  library/transport_usb_test.cpp
  library/transport_parallel_test.cpp
  library/transport_check_test.cpp
  library/transport_resolver_test.cpp)
target_include_directories(tulmex_transport_tests PRIVATE ${PROJECT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(tulmex_transport_tests PRIVATE tulmex_test_support tulmex_devhost_server tulmex_sim GTest::gtest_main)
target_compile_definitions(tulmex_transport_tests PRIVATE
  TULMEX_SYSTEM_CLIENT="$<TARGET_FILE:tulmex_system_client>"
  TULMEX_TRANSPORT_PROBE="$<TARGET_FILE:tulmex_transport_probe>"
  TULMEX_RESOLVE="$<TARGET_FILE:tulmex_transport_resolve>"
  TULMEX_DEVSIM="$<TARGET_FILE:tulmex-devsim>"
  TULMEX_MORLEPT="$<TARGET_FILE:morlept>"
  TULMEX_MODULE_DIR="$<TARGET_FILE_DIR:morlept>")
add_dependencies(tulmex_transport_tests tulmex_system_client tulmex_transport_probe
  tulmex_transport_resolve tulmex-devsim morlept)
# One test a group, so that a parallel ctest runs them side by side.
foreach(group UsbTransport ParallelTransport DeviceCheckTest Resolver)
  add_test(NAME system_transport_${group} COMMAND tulmex_transport_tests --gtest_filter=${group}.*)
  set_tests_properties(system_transport_${group} PROPERTIES TIMEOUT 240)
endforeach()
