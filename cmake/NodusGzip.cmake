# nodus_gzip(SOURCE OUTPUT): OUTPUT, in the build directory, is SOURCE
# compressed the way Debian wants manual pages and changelogs (gzip -9, no
# name or time stamp in the header, so that rebuilds give the same bytes),
# made by the default build.
find_program(NODUS_GZIP gzip REQUIRED)
function(nodus_gzip source output)
  string(REGEX REPLACE "\\.gz$" "" plain "${output}")
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${plain}
    COMMAND ${NODUS_GZIP} -9nf ${plain}
    DEPENDS ${source}
    VERBATIM)
  file(RELATIVE_PATH name ${PROJECT_BINARY_DIR} ${output})
  string(MAKE_C_IDENTIFIER "gzip_${name}" target)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
