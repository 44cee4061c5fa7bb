# Warning and sanitizer settings shared by every target of the project.
add_library(netvane_warnings INTERFACE)
target_compile_options(netvane_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wold-style-cast -Wnon-virtual-dtor
    # g++ 12 reports std::variant's moves at -O2 as "maybe uninitialized" (a known false positive);
    # -Wuninitialized stays on and the sanitizer run covers the real cases.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>
    $<$<BOOL:${NETVANE_WERROR}>:-Werror>)

if(NETVANE_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
