# MinGW-w64 builds (the program against the Qt for MinGW, or only the Qt-free tunnel plug-in and core).

# Sources are UTF-8 (the interface's Chinese texts in QStringLiteral among them), and so are the narrow
# strings in the program: said outright, not left to the build machine's locale.
add_compile_options(-finput-charset=UTF-8 -fexec-charset=UTF-8)

# The Qt-free binaries (the core, the tunnel plug-in, their test programs) link the C++ runtime, libgcc
# and the threads library in, so that they load on a clean Windows without the compiler's runtime DLLs
# beside them. What links Qt uses the runtime DLLs that Qt's own DLLs use (deployed beside the program):
# one C++ runtime in the process.
function(netvane_static_runtime)
    foreach(target IN LISTS ARGN)
        target_link_options(${target} PRIVATE -static)
    endforeach()
endfunction()
# Without Qt everything built is Qt-free.
if(NOT NETVANE_WITH_QT)
    add_link_options(-static)
endif()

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

    # The native build of the same tree: its svg2webp makes the pictures, its sandbox serves the tests
    # and the program under Wine.
    set(NETVANE_HOST_BUILD_DIR ${PROJECT_SOURCE_DIR}/build CACHE PATH "Native (Linux) build of this tree")
endif()

# netvane_deploy_qt(<target>): after each link, the Qt DLLs, the MinGW runtime DLLs and Qt's plug-ins that
# the program loads, beside it as a Windows user's folder holds them (platforms\qwindows.dll and so on).
function(netvane_deploy_qt target)
    set(prefix ${NETVANE_QT_PREFIX})
    set(dlls Qt6Core Qt6Gui Qt6Widgets Qt6Network Qt6Svg libwebp libstdc++-6 libgcc_s_seh-1 libwinpthread-1)
    list(TRANSFORM dlls PREPEND ${prefix}/bin/)
    list(TRANSFORM dlls APPEND .dll)
    set(commands COMMAND ${CMAKE_COMMAND} -E copy_if_different ${dlls} $<TARGET_FILE_DIR:${target}>)
    # The window system, the native style, TLS through Schannel, and the picture formats that Qt reads
    # (the program's own WebP pictures are decoded by libwebp directly).
    foreach(plugin platforms/qwindows styles/qwindowsvistastyle tls/qschannelbackend
                   imageformats/qgif imageformats/qico imageformats/qjpeg imageformats/qsvg iconengines/qsvgicon)
        get_filename_component(folder ${plugin} DIRECTORY)
        list(APPEND commands
            COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:${target}>/${folder}
            COMMAND ${CMAKE_COMMAND} -E copy_if_different ${prefix}/plugins/${plugin}.dll $<TARGET_FILE_DIR:${target}>/${folder})
    endforeach()
    # Qt's own texts (its dialogs' buttons) in the program's languages: the same .qm files as the Linux
    # build's (qt6-translations-l10n, the same Qt version), in translations\ beside the program.
    set(texts ${QT_HOST_PATH}/share/qt6/translations/qtbase_zh_CN.qm ${QT_HOST_PATH}/share/qt6/translations/qtbase_en.qm)
    list(APPEND commands
        COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:${target}>/translations
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${texts} $<TARGET_FILE_DIR:${target}>/translations)
    add_custom_command(TARGET ${target} POST_BUILD ${commands} VERBATIM)
endfunction()
