# Options every target of ours links: the language level, the warnings (strict only when
# this is the top-level project) and the sanitizer of the build preset.

add_library(velm_options INTERFACE)
target_compile_features(velm_options INTERFACE cxx_std_20)
set(CMAKE_CXX_EXTENSIONS OFF)

add_library(velm_warnings INTERFACE)
if(PROJECT_IS_TOP_LEVEL)
  target_compile_options(velm_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
    -Wcast-align -Wnull-dereference -Wimplicit-fallthrough -Werror)
  # GCC 12 at -O3 reports overlapping copies inside std::string that cannot happen
  # (its bug 105329); the warning stays on for other compilers.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(velm_warnings INTERFACE -Wno-restrict)
  endif()
endif()

set(VELM_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, 'address,undefined' or 'thread'")
add_library(velm_sanitizers INTERFACE)
if(VELM_SANITIZE)
  target_compile_options(velm_sanitizers INTERFACE
    -fsanitize=${VELM_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(velm_sanitizers INTERFACE -fsanitize=${VELM_SANITIZE})
  # GCC's sanitizer instrumentation makes its flow analysis report uninitialized reads
  # that cannot happen (seen in std::optional moves); the plain build keeps the warning.
  target_compile_options(velm_sanitizers INTERFACE -Wno-maybe-uninitialized)
endif()

target_link_libraries(velm_options INTERFACE velm_warnings velm_sanitizers)
