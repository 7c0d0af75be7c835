# Run at install time (install(CODE) in the top CMakeLists.txt): writes
# nodus-config.pc with the prefix the installation is made under, as given
# then (cmake --install --prefix P: P; the Debian packages: /usr), absolute
# and without "." or ".." steps, so that pkg-config shows plain paths.
# In: NODUS_PC_TEMPLATE, NODUS_PC_STAGE (a directory of the build),
# NODUS_PC_DESTINATION (below the prefix) and the template's @VARIABLES@.
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
cmake_path(NORMAL_PATH prefix)
# "/usr/" is "/usr", and "/" is "" so that ${prefix}/include is "/include".
string(REGEX REPLACE "/+$" "" NODUS_PC_PREFIX "${prefix}")
# Installs under other prefixes may run at once (the tests make several):
# each writes its own copy before installing it.
string(MD5 key "$ENV{DESTDIR}|${NODUS_PC_PREFIX}")
set(staged ${NODUS_PC_STAGE}/${key}/nodus-config.pc)
configure_file(${NODUS_PC_TEMPLATE} ${staged} @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${NODUS_PC_DESTINATION}" TYPE FILE
  FILES ${staged})
