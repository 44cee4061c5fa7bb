# MinGW-w64 builds (the Windows tunnel plug-in and core).

# The C++ runtime, libgcc and the threads library linked in, so the DLLs load on a clean Windows
# without the compiler's runtime DLLs beside them.
add_link_options(-static)

# Asio is header-only and the same for every target, but a cross compiler does not search the build
# machine's /usr/include (nor should it: glibc's headers live there). A folder holding only Asio is
# added for the targets that use it.
if(CMAKE_CROSSCOMPILING)
    find_path(NETVANE_HOST_ASIO_DIR asio.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
    if(NOT NETVANE_HOST_ASIO_DIR)
        message(FATAL_ERROR "Asio headers not found in /usr/include (libasio-dev)")
    endif()
    set(NETVANE_ASIO_INCLUDE_DIR ${CMAKE_BINARY_DIR}/asio-include)
    file(MAKE_DIRECTORY ${NETVANE_ASIO_INCLUDE_DIR})
    file(CREATE_LINK ${NETVANE_HOST_ASIO_DIR}/asio ${NETVANE_ASIO_INCLUDE_DIR}/asio SYMBOLIC)
    file(CREATE_LINK ${NETVANE_HOST_ASIO_DIR}/asio.hpp ${NETVANE_ASIO_INCLUDE_DIR}/asio.hpp SYMBOLIC)
endif()
