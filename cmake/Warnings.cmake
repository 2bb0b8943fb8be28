# Warnings and sanitizers as INTERFACE targets that every target links.
add_library(tillwire_warnings INTERFACE)
target_compile_options(tillwire_warnings INTERFACE -Wall -Wextra)

add_library(tillwire_sanitizers INTERFACE)
if(TILLWIRE_SANITIZE)
  target_compile_options(tillwire_sanitizers INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(tillwire_sanitizers INTERFACE -fsanitize=address,undefined)
endif()
