# The POSIX layer's threads, marks, module files, profile files, folders, registry and window
# posts, on real files, threads and processes. The program is also the child process of its own
# tests (started with --child). Included from this folder's CMakeLists.txt, after devhost.cmake
# (the probe modules).
set(TULMEX_POSIX_DIR ${PROJECT_SOURCE_DIR}/src/platform/posix)
add_executable(tulmex_posix_files_tests
  posix/posix_files_main.cpp
  posix/posix_files_test.cpp
  posix/posix_registry_test.cpp
  posix/posix_module_files_test.cpp
  posix/posix_marks_test.cpp
  posix/posix_posts_test.cpp
  ${TULMEX_POSIX_DIR}/settings.cpp
  ${TULMEX_POSIX_DIR}/notes.cpp
  ${TULMEX_POSIX_DIR}/shared_record.cpp
  ${TULMEX_POSIX_DIR}/arbitration_lock.cpp
  ${TULMEX_POSIX_DIR}/devhost_link.cpp
  ${TULMEX_POSIX_DIR}/folder_notes.cpp
  ${PROJECT_SOURCE_DIR}/devhost/frame_io.cpp
  ${TULMEX_POSIX_DIR}/system_calls.cpp
  ${TULMEX_POSIX_DIR}/module_search.cpp
  ${TULMEX_POSIX_DIR}/modules.cpp
  ${TULMEX_POSIX_DIR}/module_files.cpp
  ${TULMEX_POSIX_DIR}/threads.cpp
  ${TULMEX_POSIX_DIR}/marks.cpp
  ${TULMEX_POSIX_DIR}/file_paths.cpp
  ${TULMEX_POSIX_DIR}/file_errors.cpp
  ${TULMEX_POSIX_DIR}/profile_files.cpp
  ${TULMEX_POSIX_DIR}/profile_temporaries.cpp
  ${TULMEX_POSIX_DIR}/folders.cpp
  ${TULMEX_POSIX_DIR}/registry.cpp
  ${TULMEX_POSIX_DIR}/window_socket.cpp
  ${TULMEX_POSIX_DIR}/window_posts.cpp
  ${PROJECT_SOURCE_DIR}/src/platform/profile_text.cpp)
target_include_directories(tulmex_posix_files_tests PRIVATE ${PROJECT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/src)
find_package(Threads REQUIRED)
target_link_libraries(tulmex_posix_files_tests PRIVATE tulmex_test_support tulmex-host tulmex_runtime_folder GTest::gtest
  Threads::Threads ${CMAKE_DL_LIBS})
target_compile_definitions(tulmex_posix_files_tests PRIVATE
  TULMEX_PROBE_A="$<TARGET_FILE_DIR:tulmex_probe_a>"
  TULMEX_PROBE_B="$<TARGET_FILE_DIR:tulmex_probe_b>"
  TULMEX_LIBRARY="$<TARGET_SONAME_FILE:tulmex>")
add_dependencies(tulmex_posix_files_tests tulmex_probe_a tulmex_probe_b tulmex)
add_test(NAME system_posix_files COMMAND tulmex_posix_files_tests)
set_tests_properties(system_posix_files PROPERTIES TIMEOUT 240)
