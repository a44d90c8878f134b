# Installs pexar-scene.pc, written by the install itself with the prefix it
# installs to (the configured one, or `cmake --install --prefix`), so that the
# file names plain paths: prefix=/usr, libdir=${prefix}/lib/x86_64-linux-gnu,
# includedir=${prefix}/include. Run from the install script, which sets
# pexar_pc_template, pexar_pc_libdir, pexar_pc_includedir, pexar_pc_version and
# pexar_pc_work (a directory of the build tree for the file before it is installed).
set(PEXAR_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(PEXAR_PC_LIBDIR "\${prefix}/${pexar_pc_libdir}")
set(PEXAR_PC_INCLUDEDIR "\${prefix}/${pexar_pc_includedir}")
set(PROJECT_VERSION "${pexar_pc_version}")
# A directory of its own for each install, so that installs run at once (to other
# prefixes) never write one file.
string(RANDOM LENGTH 16 tag)
set(work "${pexar_pc_work}/pc-${tag}")
configure_file("${pexar_pc_template}" "${work}/pexar-scene.pc" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${pexar_pc_libdir}/pkgconfig" TYPE FILE
  FILES "${work}/pexar-scene.pc")
file(REMOVE_RECURSE "${work}")
