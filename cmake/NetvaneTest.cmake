# netvane_add_test(<name> SOURCES <files...> [LIBS <targets...>])
# Adds one QtTest program to ctest, with the shared test support (tests/support) on its include path. Tests run without a display and in Qt's test mode for standard paths.
# pxcore keeps to its loopback inbound in them (PXCORE_CAPTURE=off): the capture changes the network,
# which only the tests that make network namespaces of their own may do.
function(netvane_add_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE Qt6::Test netvane_warnings ${ARG_LIBS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;PXCORE_CAPTURE=off"
        TIMEOUT 120)
    if(NETVANE_SANITIZE)
        set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
            "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
            "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1"
            "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
    endif()
endfunction()
