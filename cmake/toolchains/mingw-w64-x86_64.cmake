# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (posix threads, for std::thread and
# std::mutex), and runs the Windows test programs under Wine's 64-bit loader. The Qt-free parts alone:
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake -DNETVANE_WITH_QT=OFF
# The program too, against the Qt for MinGW unpacked from ../shared/qt-mingw (host tools: Debian's):
#   ... -DCMAKE_PREFIX_PATH=<folder>/qt6.4.2-mingw-x86_64 -DQT_HOST_PATH=/usr
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_prefix x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_prefix}-windres)

# Packages are looked for only under the find roots: the MinGW root and every prefix given (the Qt SDK).
# pkg-config reads only the prefixes' .pc files, never the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_prefix} ${CMAKE_PREFIX_PATH})
set(pkg_config_dirs "")
foreach(prefix IN LISTS CMAKE_PREFIX_PATH)
    list(APPEND pkg_config_dirs ${prefix}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" pkg_config_dirs "${pkg_config_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${pkg_config_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian puts the 64-bit loader outside PATH.
find_program(NETVANE_WINE64 wine64 PATHS /usr/lib/wine)
if(NETVANE_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${NETVANE_WINE64})
endif()
