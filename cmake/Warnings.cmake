# Warnings and sanitizers as INTERFACE targets that every target links.
option(TILLWIRE_WERROR "Treat compiler warnings as errors (CI builds)" OFF)

add_library(tillwire_warnings INTERFACE)
target_compile_options(tillwire_warnings INTERFACE -Wall -Wextra)
# Shadowed names and value-changing conversions, checked by the native g++
# build (clang's -Wconversion also takes in every sign conversion).
if(NOT WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(tillwire_warnings INTERFACE -Wshadow -Wconversion)
endif()
if(TILLWIRE_WERROR)
  target_compile_options(tillwire_warnings INTERFACE -Werror)
endif()

add_library(tillwire_sanitizers INTERFACE)
if(TILLWIRE_SANITIZE)
  target_compile_options(tillwire_sanitizers INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(tillwire_sanitizers INTERFACE -fsanitize=address,undefined)
endif()
