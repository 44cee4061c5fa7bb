# The picture set (included by app/CMakeLists.txt, whose targets use the outputs): SVG sources here; the WebP pictures are made from them at build time and both are
# served from the resource file under "images/<name>".
add_executable(svg2webp ${CMAKE_CURRENT_LIST_DIR}/tool/svg2webp.cpp)
target_link_libraries(svg2webp PRIVATE Qt6::Gui Qt6::Svg netvane_warnings)
set_target_properties(svg2webp PROPERTIES AUTOMOC OFF RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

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
            COMMAND svg2webp ${source} ${output}
            DEPENDS svg2webp ${source}
            COMMENT "Picture ${name}.webp"
            VERBATIM)
        set_source_files_properties(${output} PROPERTIES GENERATED TRUE QT_RESOURCE_ALIAS images/${name}.webp)
        list(APPEND NETVANE_PICTURE_FILES ${output})
    endif()
endforeach()
