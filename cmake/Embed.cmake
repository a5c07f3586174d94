# kelvara_embed(<target> <symbol> MODE brotli|raw FILES <key>=<path> ...)
# Compiles the files into <target> as a table `kelvara::embedded::<symbol>` (see util/embedded.hpp).
add_executable(kelvara_embed_tool ${CMAKE_SOURCE_DIR}/tools/embed.cpp)
target_link_libraries(kelvara_embed_tool PRIVATE PkgConfig::BROTLI)
target_compile_features(kelvara_embed_tool PRIVATE cxx_std_23)

function(kelvara_embed target symbol)
  cmake_parse_arguments(E "" "MODE" "FILES" ${ARGN})
  # Make gives a generated source a rule only in the folder that declares the target using it;
  # elsewhere a clean build stops with "No rule to make target".
  get_target_property(target_dir ${target} SOURCE_DIR)
  if(NOT target_dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    message(FATAL_ERROR "kelvara_embed(${target} ${symbol}): call it in ${target_dir}, where ${target} is declared")
  endif()
  set(out ${CMAKE_BINARY_DIR}/generated/embedded_${symbol}.cpp)
  set(deps)
  foreach(pair IN LISTS E_FILES)
    string(REGEX REPLACE "^[^=]*=" "" path "${pair}")
    list(APPEND deps ${path})
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND kelvara_embed_tool ${out} ${symbol} ${E_MODE} ${E_FILES}
    DEPENDS kelvara_embed_tool ${deps}
    COMMENT "Embedding ${symbol}" VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
