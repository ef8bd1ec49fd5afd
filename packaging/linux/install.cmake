# What `cmake --install` puts where on Linux, the man page, and the Debian
# package `cpack -G DEB` builds from the same install rules.
#
# Paths follow GNUInstallDirs; with CMAKE_INSTALL_PREFIX=/usr the environment
# file goes to /etc/default and the unit's paths name /usr/bin. DESTDIR is
# honoured by every rule (absolute destinations included).
include(GNUInstallDirs)

set(VQ_PACKAGE_NAME velquarin-probe)
# PLACEHOLDER address: the project has no mail domain of its own yet, so the
# maintainers are named with an address in the reserved .invalid domain, which
# can never reach a stranger. Replace it with a real one before publishing a
# package; packaging/debian/copyright names the same contact.
set(VQ_MAINTAINER "The velquarin_probe developers <maintainers@velquarin-probe.invalid>")
set(VQ_UDEV_RULES_DIR "lib/udev/rules.d"
    CACHE STRING "udev rules directory, relative to the prefix unless absolute")
set(VQ_SYSTEMD_UNIT_DIR "lib/systemd/system"
    CACHE STRING "systemd system unit directory, relative to the prefix unless absolute")
set(VQ_DOC_DIR "${CMAKE_INSTALL_DATADIR}/doc/${VQ_PACKAGE_NAME}")
set(VQ_PACKAGING_DIR "${PROJECT_SOURCE_DIR}/packaging")
set(VQ_PACKAGING_OUT "${PROJECT_BINARY_DIR}/packaging")

install(TARGETS velquarin_probe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VQ_PACKAGING_DIR}/linux/70-velquarin.rules DESTINATION ${VQ_UDEV_RULES_DIR})

set(VQ_INSTALLED_PROGRAM "${CMAKE_INSTALL_FULL_BINDIR}/velquarin_probe")
set(VQ_ENVIRONMENT_FILE "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/velquarin-receiver")
# The operator's key file for the service (made with --gen-link-key, never
# shipped): the unit loads it as a credential.
set(VQ_LINK_KEY_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/velquarin-receiver")
set(VQ_LINK_KEY_FILE "${VQ_LINK_KEY_DIR}/link.key")
configure_file(${VQ_PACKAGING_DIR}/linux/velquarin-receiver.service.in
               ${VQ_PACKAGING_OUT}/velquarin-receiver.service @ONLY)
install(FILES ${VQ_PACKAGING_OUT}/velquarin-receiver.service DESTINATION ${VQ_SYSTEMD_UNIT_DIR})
configure_file(${VQ_PACKAGING_DIR}/linux/velquarin-receiver.default.in
               ${VQ_PACKAGING_OUT}/velquarin-receiver.default @ONLY)
install(FILES ${VQ_PACKAGING_OUT}/velquarin-receiver.default
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME velquarin-receiver)

# Documentation. The copyright file (machine-readable) carries the licence
# texts, so LICENSE itself is not installed again.
# The changelog is in Debian's format so that the package's own copy is valid.
string(TIMESTAMP VQ_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${VQ_PACKAGING_DIR}/debian/changelog.in ${VQ_PACKAGING_OUT}/changelog @ONLY)
add_custom_command(
  OUTPUT ${VQ_PACKAGING_OUT}/changelog.gz
  COMMAND gzip -9 -n -c ${VQ_PACKAGING_OUT}/changelog > ${VQ_PACKAGING_OUT}/changelog.gz
  DEPENDS ${VQ_PACKAGING_OUT}/changelog
  VERBATIM)
add_custom_target(velquarin_changelog ALL DEPENDS ${VQ_PACKAGING_OUT}/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/ARCHITECTURE.md
              ${VQ_PACKAGING_DIR}/debian/copyright ${VQ_PACKAGING_OUT}/changelog.gz
        DESTINATION ${VQ_DOC_DIR})
# The README links these by their paths in the tree, so they keep them here.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${VQ_DOC_DIR} FILES_MATCHING PATTERN "*.md")
install(FILES ${PROJECT_SOURCE_DIR}/firmware/README.md DESTINATION ${VQ_DOC_DIR}/firmware)

# The man page is the program's own --help and --version output (help2man)
# plus the sections of velquarin_probe.h2m, so options cannot drift from it.
find_program(VQ_HELP2MAN help2man)
if(VQ_HELP2MAN)
  set(VQ_MAN_PAGE ${VQ_PACKAGING_OUT}/velquarin_probe.1)
  add_custom_command(
    OUTPUT ${VQ_MAN_PAGE}.gz
    COMMAND ${VQ_HELP2MAN} --no-info --section=1 --no-discard-stderr
            --include=${VQ_PACKAGING_DIR}/linux/velquarin_probe.h2m --output=${VQ_MAN_PAGE}
            $<TARGET_FILE:velquarin_probe>
    COMMAND gzip -9 -n -f ${VQ_MAN_PAGE}
    DEPENDS velquarin_probe ${VQ_PACKAGING_DIR}/linux/velquarin_probe.h2m
    VERBATIM)
  add_custom_target(velquarin_man ALL DEPENDS ${VQ_MAN_PAGE}.gz)
  install(FILES ${VQ_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  if(VQ_TESTS)
    add_test(NAME ManPage.CoversEveryOptionOfTheUsage
             COMMAND ${PROJECT_SOURCE_DIR}/tests/packaging/man_page_covers_usage.sh
                     $<TARGET_FILE:velquarin_probe> ${VQ_MAN_PAGE}.gz)
  endif()
else()
  message(STATUS "help2man not found: no man page (scripts/install-deps.sh --package)")
endif()

# Debian package: runtime dependencies come from dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME ${VQ_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The velquarin_probe developers")
set(CPACK_PACKAGE_CONTACT "${VQ_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Velquarin Elite USB flight controller as remote control of an ESP32 machine")
# Debian wants the long description in lines of fewer than 80 characters.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "velquarin_probe reads the HID reports of a GREAT PLANES Velquarin Elite\n"
  "flight-simulator controller, maps sticks and switches onto 16-byte command\n"
  "frames with a CRC, and sends them to an ESP32 board over its USB serial\n"
  "port, or over a WebSocket link to a second copy of the program, the\n"
  "receiver, which checks every frame and writes it to its own serial port.\n"
  "The last frame is repeated every 50 ms so the ESP32's failsafe stays quiet.\n"
  "\n"
  "The package includes a udev rule that gives the logged-in user access to\n"
  "the controller and ESP32 USB serial ports, a man page, and a hardened\n"
  "systemd unit that runs the receiver unattended.")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_NAME ${VQ_PACKAGE_NAME})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A cross build names its target (cmake/aarch64-linux-gnu.cmake); CPack would
# otherwise take the build machine's architecture. dpkg-shlibdeps then needs
# DEB_HOST_ARCH in its environment (scripts/build-arm64.sh sets it).
if(VQ_DEBIAN_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VQ_DEBIAN_ARCH})
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${VQ_PACKAGING_DIR}/debian/conffiles ${VQ_PACKAGING_DIR}/debian/prerm
    ${VQ_PACKAGING_DIR}/debian/postrm)
include(CPack)
