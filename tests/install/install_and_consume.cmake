file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGV}\n${out}")
  endif()
endfunction()

function(expect_file path)
  if(NOT EXISTS ${prefix}/${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
expect_file(include/tulmex/version.h)
expect_file(include/tulmex/tulmex_errors.h)
if(MAN_PAGES)
  expect_file(share/man/man1/devmon.1)
  expect_file(share/man/man1/tulmex-devsim.1)
endif()
# The device host for real devices, with its units, udev rule and example, all under the prefix.
if(DEVHOST)
  foreach(path bin/tulmex-devhost lib/systemd/user/tulmex-devhost.service
      lib/systemd/system/tulmex-devhost.socket lib/systemd/system/tulmex-devhost.service
      lib/sysusers.d/tulmex.conf lib/tmpfiles.d/tulmex.conf
      lib/udev/rules.d/70-tulmex.rules share/doc/tulmex/tulmex-devhost.conf.example)
    expect_file(${path})
  endforeach()
  if(MAN_PAGES)
    expect_file(share/man/man1/tulmex-devhost.1)
  endif()
endif()
set(examples ${prefix}/share/doc/tulmex/examples)
expect_file(share/doc/tulmex/examples/CMakeLists.txt)

# find_package(tulmex) gives tulmex::tulmex and tulmex::host.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${CC} -DCMAKE_PREFIX_PATH=${prefix}
    -DEXPECTED_VERSION=${VERSION} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_C_FLAGS=${C_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake)
run(${WORK_DIR}/cmake/consumer)
run(${CMAKE_COMMAND} -S ${examples} -B ${WORK_DIR}/examples-cmake -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_PREFIX_PATH=${prefix}
    "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/examples-cmake)

# pkg-config tulmex (and tulmex-host) gives the flags of the same libraries. These clients find
# the library at run time through the rpath they are linked with.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig:${prefix}/lib64/pkgconfig)
foreach(libdir lib lib64 lib/x86_64-linux-gnu)
  if(EXISTS ${prefix}/${libdir}/pkgconfig)
    set(ENV{PKG_CONFIG_PATH} ${prefix}/${libdir}/pkgconfig)
  endif()
endforeach()
function(pkg_flags out)
  execute_process(COMMAND ${PKG_CONFIG} ${ARGN} OUTPUT_VARIABLE flags
    RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config ${ARGN} failed")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()
pkg_flags(flags --cflags --libs tulmex)
pkg_flags(host_flags --cflags --libs tulmex tulmex-host)
pkg_flags(libdir --variable=libdir tulmex)
set(rpath -Wl,-rpath,${libdir})
separate_arguments(build_flags UNIX_COMMAND "${CXX_FLAGS} ${LINK_FLAGS}")
separate_arguments(c_build_flags UNIX_COMMAND "${C_FLAGS} ${LINK_FLAGS}")
run(${CXX} ${build_flags} -DEXPECTED_VERSION="${VERSION}" ${SOURCE_DIR}/consumer.cpp ${flags}
    ${rpath} -o ${WORK_DIR}/consumer-pc)
run(${WORK_DIR}/consumer-pc)
file(MAKE_DIRECTORY ${WORK_DIR}/examples-pc)
run(${CC} ${c_build_flags} ${examples}/status_host.c ${host_flags} ${rpath}
    -o ${WORK_DIR}/examples-pc/status_host)
run(${CC} ${c_build_flags} ${examples}/scan_client.c ${flags} ${rpath}
    -o ${WORK_DIR}/examples-pc/scan_client)

# Both builds of the examples against the installed simulator.
run(${RUN_EXAMPLES} ${prefix} ${WORK_DIR}/root ${WORK_DIR}/examples-cmake ${WORK_DIR}/examples-pc)

# The codes each failure leaves, read by a C client of the installed package.
run(${RUN_LAST_ERRORS} ${prefix} ${WORK_DIR}/errors-root ${WORK_DIR}/cmake/last_errors)
