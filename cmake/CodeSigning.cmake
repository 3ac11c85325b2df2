# Code signing: the identifiers of each build, the team key that proves who a process is,
# and velm_codesign(), which signs a program after it links.

# Identifiers left to each build; the placeholders serve builds that are never released.
set(VELM_TEAM_ID "TEAMID0000" CACHE STRING "Code-signing team identifier")
set(VELM_BUNDLE_PREFIX "com.lumaferre.velm" CACHE STRING
  "Reverse-DNS prefix of the host application, which is also its code-signing identifier")
set(VELM_HOST_SIGNING_ID "${VELM_BUNDLE_PREFIX}")
# velmcam's own identifier: a program that may watch the camera, not feed it.
set(VELM_VELMCAM_SIGNING_ID "${VELM_BUNDLE_PREFIX}.velmcam")

set(VELM_TEAM_PUBLIC_KEY "" CACHE STRING
  "The team's Ed25519 public key, 64 hex digits, that signatures are checked against; empty: a throwaway pair made in the build tree")
set(VELM_SIGNING_KEY "" CACHE FILEPATH
  "The team's private key file, which signs the host programs as they link; empty: they stay unsigned (a release signs them on its signing machine)")

find_package(PkgConfig REQUIRED)
pkg_check_modules(sodium REQUIRED IMPORTED_TARGET libsodium)

if(VELM_TEAM_PUBLIC_KEY STREQUAL "" AND VELM_SIGNING_KEY)
  message(FATAL_ERROR "VELM_SIGNING_KEY needs VELM_TEAM_PUBLIC_KEY, the team's public key that it belongs to")
endif()
if(VELM_TEAM_PUBLIC_KEY STREQUAL "")
  # Made once per build tree, so reconfiguring keeps the key that built programs carry.
  set(throwaway_dir ${PROJECT_BINARY_DIR}/codesign)
  if(NOT EXISTS ${throwaway_dir}/throwaway.key OR NOT EXISTS ${throwaway_dir}/throwaway.pub)
    file(MAKE_DIRECTORY ${throwaway_dir})
    file(REMOVE ${throwaway_dir}/throwaway.key ${throwaway_dir}/throwaway.pub)
    try_run(keygen_ran keygen_built ${throwaway_dir}/keygen
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/GenerateSigningKey.cpp
      LINK_LIBRARIES PkgConfig::sodium
      CXX_STANDARD 20
      CXX_STANDARD_REQUIRED ON
      COMPILE_OUTPUT_VARIABLE keygen_compile_output
      RUN_OUTPUT_VARIABLE keygen_output
      ARGS ${throwaway_dir}/throwaway.key ${throwaway_dir}/throwaway.pub)
    if(NOT keygen_built OR NOT keygen_ran EQUAL 0)
      message(FATAL_ERROR "Cannot make the throwaway signing key: ${keygen_compile_output}${keygen_output}")
    endif()
  endif()
  file(READ ${throwaway_dir}/throwaway.pub VELM_CODESIGN_PUBLIC_KEY)
  string(STRIP "${VELM_CODESIGN_PUBLIC_KEY}" VELM_CODESIGN_PUBLIC_KEY)
  set(VELM_CODESIGN_KEY ${throwaway_dir}/throwaway.key)
else()
  set(VELM_CODESIGN_PUBLIC_KEY "${VELM_TEAM_PUBLIC_KEY}")
  set(VELM_CODESIGN_KEY "${VELM_SIGNING_KEY}")
endif()
# velmcam feed plays the host with whatever it is given, from its standard input too, so a
# velmcam signed as the host lets any program feed the camera through it. Only a build
# with the build tree's throwaway key may say that it does (the developer builds, the
# demo, the tests); a release's velmcam is signed as itself and only watches.
if(VELM_TEAM_PUBLIC_KEY STREQUAL "")
  set(velmcam_feeds_by_default ON)
else()
  set(velmcam_feeds_by_default OFF)
endif()
set(VELM_VELMCAM_FEEDS ${velmcam_feeds_by_default} CACHE BOOL
  "Sign velmcam as the host application, so that velmcam feed feeds the camera; only with the build tree's throwaway key")
if(VELM_VELMCAM_FEEDS AND NOT VELM_TEAM_PUBLIC_KEY STREQUAL "")
  message(FATAL_ERROR "VELM_VELMCAM_FEEDS: a build with the team's key signs velmcam as ${VELM_VELMCAM_SIGNING_ID}, which may watch the camera but not feed it; configure with -DVELM_VELMCAM_FEEDS=OFF")
endif()
if(VELM_VELMCAM_FEEDS)
  set(VELM_VELMCAM_IDENTITY "${VELM_HOST_SIGNING_ID}")
else()
  set(VELM_VELMCAM_IDENTITY "${VELM_VELMCAM_SIGNING_ID}")
endif()

if(NOT VELM_CODESIGN_PUBLIC_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "VELM_TEAM_PUBLIC_KEY must be 64 hex digits, not '${VELM_CODESIGN_PUBLIC_KEY}'")
endif()
string(LENGTH "${VELM_CODESIGN_PUBLIC_KEY}" public_key_length)
if(NOT public_key_length EQUAL 64)
  message(FATAL_ERROR "VELM_TEAM_PUBLIC_KEY must be 64 hex digits, not '${VELM_CODESIGN_PUBLIC_KEY}'")
endif()

# Signs <target> with IDENTIFIER after every link, then checks the result against the
# team's public key, so a signing key that is not the team's fails the build. Without a
# signing key the program stays unsigned.
function(velm_codesign target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "IDENTIFIER" "")
  if(NOT arg_IDENTIFIER)
    message(FATAL_ERROR "velm_codesign(${target}) needs an IDENTIFIER")
  endif()
  if(NOT VELM_CODESIGN_KEY)
    return()
  endif()
  add_dependencies(${target} velm-codesign)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND velm-codesign --key ${VELM_CODESIGN_KEY} --identifier ${arg_IDENTIFIER} $<TARGET_FILE:${target}>
    COMMAND velm-codesign --verify $<TARGET_FILE:${target}> --identifier ${arg_IDENTIFIER}
    COMMENT "Signing ${target} as ${arg_IDENTIFIER}"
    VERBATIM)
endfunction()
