# kelvara_release_source(<out.cpp> VERSION <x.y.z> PUBKEY_FILE <minisign .pub>)
# Writes the one source file that makes a build a particular release: its version and the public
# key its update packages must be signed with.
function(kelvara_release_source out)
  cmake_parse_arguments(ARG "" "VERSION;PUBKEY_FILE" "" ${ARGN})
  execute_process(COMMAND base64 -w0 "${ARG_PUBKEY_FILE}" OUTPUT_VARIABLE RELEASE_PUBKEY_B64 COMMAND_ERROR_IS_FATAL ANY)
  set(RELEASE_VERSION "${ARG_VERSION}")
  configure_file("${CMAKE_SOURCE_DIR}/src/core/release.cpp.in" "${out}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ARG_PUBKEY_FILE}")
endfunction()
