# The device host, its client in the POSIX layer, the simulator program, and the port arbitration
# between client processes on them. Included from this folder's CMakeLists.txt.

# The host on its own, and the POSIX layer's client calls against it in this process.
set(TULMEX_POSIX ${PROJECT_SOURCE_DIR}/src/platform/posix)
set(TULMEX_POSIX_CALLS
  ${TULMEX_POSIX}/devhost_link.cpp
  ${TULMEX_POSIX}/folder_notes.cpp
  ${PROJECT_SOURCE_DIR}/devhost/frame_io.cpp
  ${TULMEX_POSIX}/devhost_handles.cpp
  ${TULMEX_POSIX}/devices.cpp
  ${TULMEX_POSIX}/services.cpp
  ${TULMEX_POSIX}/events.cpp
  ${TULMEX_POSIX}/transfers.cpp
  ${TULMEX_POSIX}/module_search.cpp
  ${TULMEX_POSIX}/modules.cpp
  ${TULMEX_POSIX}/memory.cpp
  ${TULMEX_POSIX}/settings.cpp
  ${TULMEX_POSIX}/notes.cpp
  ${TULMEX_POSIX}/system_calls.cpp)
add_executable(tulmex_devhost_tests
  devhost/devhost_server_test.cpp
  devhost/devhost_overlapped_test.cpp
  devhost/devhost_client_test.cpp
  devhost/devhost_broken_host_test.cpp
  ${TULMEX_POSIX_CALLS})
target_include_directories(tulmex_devhost_tests PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tulmex_devhost_tests PRIVATE tulmex_test_support tulmex_devhost_server tulmex_sim GTest::gtest ${CMAKE_DL_LIBS})
add_test(NAME system_devhost COMMAND tulmex_devhost_tests)

# The POSIX layer's transfers, events, modules and memory, with a host in this process. Two copies
# of a small module in two folders serve LoadLibraryA's search.
function(tulmex_probe_module folder answer)
  add_library(tulmex_probe_${folder} MODULE posix/posix_probe_module.cpp)
  target_compile_definitions(tulmex_probe_${folder} PRIVATE TMX_PROBE_ANSWER=${answer})
  set_target_properties(tulmex_probe_${folder} PROPERTIES OUTPUT_NAME tmxprobe
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/probe_${folder})
endfunction()
tulmex_probe_module(a 1)
tulmex_probe_module(b 2)
add_executable(tulmex_posix_calls_tests
  posix/posix_calls_test.cpp
  posix/posix_transfer_test.cpp
  ${TULMEX_POSIX_CALLS})
target_include_directories(tulmex_posix_calls_tests PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tulmex_posix_calls_tests PRIVATE tulmex_test_support tulmex_devhost_server tulmex_sim GTest::gtest ${CMAKE_DL_LIBS})
target_compile_definitions(tulmex_posix_calls_tests PRIVATE
  TULMEX_PROBE_A="$<TARGET_FILE_DIR:tulmex_probe_a>"
  TULMEX_PROBE_B="$<TARGET_FILE_DIR:tulmex_probe_b>")
add_dependencies(tulmex_posix_calls_tests tulmex_probe_a tulmex_probe_b)
add_test(NAME system_posix_calls COMMAND tulmex_posix_calls_tests)

# A client that makes the library ask for a device host, a module and its settings, for the
# notes the POSIX layer writes when they cannot be had.
add_executable(tulmex_notes_client posix/notes_client.cpp)
target_link_libraries(tulmex_notes_client PRIVATE tulmex tulmex_test_support)

# Client processes (tulmex_system_client) on a host in the test process, and on the simulator
# program.
add_executable(tulmex_process_tests library/arbitration_processes_test.cpp library/driver_install_test.cpp
  library/unreachable_host_test.cpp devhost/devsim_controls_test.cpp devhost/host_limits_test.cpp
  posix/posix_notes_test.cpp)
target_include_directories(tulmex_process_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(tulmex_process_tests PRIVATE tulmex_test_support tulmex_devhost_server tulmex_sim GTest::gtest_main)
target_compile_definitions(tulmex_process_tests PRIVATE
  TULMEX_SYSTEM_CLIENT="$<TARGET_FILE:tulmex_system_client>"
  TULMEX_TRANSPORT_PROBE="$<TARGET_FILE:tulmex_transport_probe>"
  TULMEX_DEVSIM="$<TARGET_FILE:tulmex-devsim>"
  TULMEX_NOTES_CLIENT="$<TARGET_FILE:tulmex_notes_client>"
  TULMEX_LIBRARY_DIR="$<TARGET_FILE_DIR:tulmex>"
  TULMEX_MODULE_DIR="$<TARGET_FILE_DIR:morlept>")
add_dependencies(tulmex_process_tests tulmex_system_client tulmex_transport_probe tulmex-devsim
  tulmex_notes_client morlept)
add_test(NAME system_processes COMMAND tulmex_process_tests --gtest_filter=-Clients/StressTest.*)
# The stress runs print their figures ("[ figures  ]" lines); each is a test of its own so that a
# parallel ctest runs them beside the others.
foreach(run xp vista)
  add_test(NAME system_stress_${run}
    COMMAND tulmex_process_tests --gtest_filter=Clients/StressTest.EightProcesses/${run})
endforeach()

set_tests_properties(system_devhost system_posix_calls system_processes system_stress_xp
  system_stress_vista PROPERTIES TIMEOUT 240)

# The figures of a host flooded with connections (scripts/figures --only host-flood).
add_executable(host_flood_figures devhost/host_flood_figures.cpp)
target_include_directories(host_flood_figures PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(host_flood_figures PRIVATE tulmex_test_support tulmex_frame_io)
target_compile_definitions(host_flood_figures PRIVATE TULMEX_DEVSIM="$<TARGET_FILE:tulmex-devsim>")
add_dependencies(host_flood_figures tulmex-devsim)
