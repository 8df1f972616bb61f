# GoogleTest: Debian's prebuilt library natively; built from Debian's sources when cross compiling.
include(GoogleTest)
if(CMAKE_CROSSCOMPILING)
  if(NOT TARGET gtest)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  endif()
  set(TALDRUM_GTEST_MAIN gtest_main)
  set(TALDRUM_GTEST gtest gmock)
else()
  find_package(GTest REQUIRED)
  set(TALDRUM_GTEST_MAIN GTest::gtest_main)
  set(TALDRUM_GTEST GTest::gtest GTest::gmock)
endif()

# taldrum_add_tests(target sources... [LIBS libs...]) adds one test executable and registers its cases.
function(taldrum_add_tests target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${target} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} ${TALDRUM_GTEST_MAIN} ${TALDRUM_GTEST})
  # "all_tests" builds every test executable and nothing else.
  if(NOT TARGET all_tests)
    add_custom_target(all_tests)
  endif()
  add_dependencies(all_tests ${target})
  if(CMAKE_CROSSCOMPILING)
    # One ctest entry per executable, run through CMAKE_CROSSCOMPILING_EMULATOR (Wine); see
    # scripts/test-windows.sh.
    add_test(NAME ${target} COMMAND ${target})
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
endfunction()
