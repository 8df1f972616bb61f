# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread model, so std::thread,
# std::mutex and std::condition_variable work). Executables link statically (see the top
# CMakeLists.txt) and run under Wine for the tests (scripts/test-windows.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TALDRUM_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TALDRUM_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TALDRUM_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TALDRUM_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TALDRUM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and gtest discovery of the cross build run the executables through Wine.
find_program(TALDRUM_WINE wine)
if(TALDRUM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TALDRUM_WINE})
endif()
