# One INTERFACE target carries the warning and sanitizer flags; every project target links it.
add_library(quillet_options INTERFACE)
if(MSVC)
  # /utf-8: sources and literals are UTF-8; /permissive-: standard conformance.
  target_compile_options(quillet_options INTERFACE /W4 /utf-8 /permissive-)
else()
  target_compile_options(quillet_options INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
    -Woverloaded-virtual -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
endif()
# g++ 12 reports false -Wrestrict warnings inside std::string concatenation at -O3 (GCC bug 105329).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(quillet_options INTERFACE -Wno-restrict)
endif()
if(QUILLET_WERROR)
  target_compile_options(quillet_options INTERFACE $<IF:$<CXX_COMPILER_ID:MSVC>,/WX,-Werror>)
endif()
if(QUILLET_SANITIZE)
  target_compile_options(quillet_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(quillet_options INTERFACE -fsanitize=address,undefined)
endif()
if(QUILLET_TSAN)
  # This build is at -O1, where g++ 12 reports a false null dereference inside nlohmann/json;
  # the other builds keep the warning.
  target_compile_options(quillet_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-null-dereference)
  target_link_options(quillet_options INTERFACE -fsanitize=thread)
endif()
