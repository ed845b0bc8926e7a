# How a test runs under Wine: in one of the two private prefixes that the fixture "wine" makes
# (tests/win32/CMakeLists.txt), quietly, and finding tulmex.dll where the build put it. Included
# by tests/CMakeLists.txt before the test folders, so that each of them can use it.
set(TULMEX_WINE_DIR ${CMAKE_BINARY_DIR}/tests/win32)

# tulmex_wine_test(NAME [PREFIX wine64|wine32] [LOCK_DLL] [ENVIRONMENT VAR=VALUE...]): runs the test
# NAME in the 64-bit prefix (a 32-bit process on 64-bit Windows) or the 32-bit one, after the
# fixture. LOCK_DLL: the test loads tulmex.dll and needs its shared section to itself, or changes
# what the DLL's attach meets in the prefix (the VARNOD service, the driver's recorded owner).
# ENVIRONMENT: further settings for the test.
function(tulmex_wine_test name)
  cmake_parse_arguments(WINE "LOCK_DLL" "PREFIX" "ENVIRONMENT" ${ARGN})
  if(NOT WINE_PREFIX)
    set(WINE_PREFIX wine64)
  endif()
  # WINEPATH: the folder of tulmex.dll (drive Z: is the Linux root), for the loader's search.
  set_tests_properties(${name} PROPERTIES
    FIXTURES_REQUIRED wine
    TIMEOUT 60
    ENVIRONMENT "WINEPREFIX=${TULMEX_WINE_DIR}/${WINE_PREFIX};WINEDEBUG=-all;WINEPATH=Z:$<TARGET_FILE_DIR:tulmex>")
  if(WINE_ENVIRONMENT)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${WINE_ENVIRONMENT})
  endif()
  if(WINE_LOCK_DLL)
    set_property(TEST ${name} APPEND PROPERTY RESOURCE_LOCK tulmex.dll@${WINE_PREFIX})
  endif()
endfunction()
