# Warning and sanitizer settings shared by every target of the project.
add_library(netvane_warnings INTERFACE)
target_compile_options(netvane_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wold-style-cast -Wnon-virtual-dtor
    $<$<BOOL:${NETVANE_WERROR}>:-Werror>)

if(NETVANE_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
