# The picture set (included by app/CMakeLists.txt, whose targets use the outputs): SVG sources here; the WebP pictures are made from them at build time and both are
# served from the resource file under "images/<name>".
# A cross build uses the build machine's converter, from a native build of the tree (NETVANE_HOST_BUILD_DIR,
# which scripts/test builds first): the pictures are the same bytes, and no converter runs under an emulator.
if(CMAKE_CROSSCOMPILING)
    find_program(NETVANE_SVG2WEBP svg2webp PATHS ${NETVANE_HOST_BUILD_DIR}/tools NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    if(NOT NETVANE_SVG2WEBP)
        message(FATAL_ERROR "svg2webp not found in ${NETVANE_HOST_BUILD_DIR}/tools: build the native tree first "
                            "(cmake --build <native build> --target svg2webp) and name it in NETVANE_HOST_BUILD_DIR")
    endif()
    set(svg2webp ${NETVANE_SVG2WEBP})
else()
    add_executable(svg2webp ${CMAKE_CURRENT_LIST_DIR}/tool/svg2webp.cpp)
    target_link_libraries(svg2webp PRIVATE Qt6::Gui Qt6::Svg netvane_warnings)
    set_target_properties(svg2webp PROPERTIES AUTOMOC OFF RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
    set(svg2webp svg2webp)
endif()

# Pictures that the screens name with ".svg" are served as they are.
set(NETVANE_SVG_PICTURES app_button_connect app_button_refresh input_number_add input_number_remove)

file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/images/*.svg)
set(NETVANE_PICTURE_FILES "")
foreach(source IN LISTS sources)
    get_filename_component(name ${source} NAME_WE)
    if(name IN_LIST NETVANE_SVG_PICTURES)
        set_source_files_properties(${source} PROPERTIES QT_RESOURCE_ALIAS images/${name}.svg)
        list(APPEND NETVANE_PICTURE_FILES ${source})
    else()
        set(output ${CMAKE_CURRENT_BINARY_DIR}/images/${name}.webp)
        add_custom_command(OUTPUT ${output}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/images
            COMMAND ${svg2webp} ${source} ${output}
            DEPENDS ${svg2webp} ${source}
            COMMENT "Picture ${name}.webp"
            VERBATIM)
        set_source_files_properties(${output} PROPERTIES GENERATED TRUE QT_RESOURCE_ALIAS images/${name}.webp)
        list(APPEND NETVANE_PICTURE_FILES ${output})
    endif()
endforeach()
