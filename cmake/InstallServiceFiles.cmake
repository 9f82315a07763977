# Runs at install time (install(SCRIPT)), when CMAKE_INSTALL_PREFIX is the
# prefix really installed to, so `cmake --install --prefix` and DESTDIR both
# give the unit the paths where the files land. VORN_SOURCE_DIR and
# VORN_BINDIR (relative to the prefix) come from the install(CODE) before it.
#
# The configuration goes to /etc for the system prefix /usr, as GNU install
# directories do, and to PREFIX/etc otherwise.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(VORN_CONFDIR "/etc/vornhold")
else()
  set(VORN_CONFDIR "${CMAKE_INSTALL_PREFIX}/etc/vornhold")
endif()
set(VORN_BINDIR "${CMAKE_INSTALL_PREFIX}/${VORN_BINDIR}")

# file(INSTALL) adds DESTDIR and records the file in the manifest itself.
file(INSTALL DESTINATION "${VORN_CONFDIR}" TYPE FILE
     FILES "${VORN_SOURCE_DIR}/etc/vornhold.conf.example"
           "${VORN_SOURCE_DIR}/etc/litestream.yml.example")
# The replicated unit runs Litestream from beside the server's programs
# (scripts/setup-litestream.sh puts it there).
set(VORN_LITESTREAM "${VORN_BINDIR}/litestream")

# Written straight to its place: a shared file in the build folder would race
# between two installs to different prefixes.
foreach(name vornhold vornhold-replicated)
  set(unit "${CMAKE_INSTALL_PREFIX}/lib/systemd/system/${name}.service")
  message(STATUS "Installing: $ENV{DESTDIR}${unit}")
  configure_file("${VORN_SOURCE_DIR}/etc/${name}.service.in" "$ENV{DESTDIR}${unit}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")
endforeach()
