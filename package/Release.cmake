# The release: what `cmake --install build --prefix P` puts under P, and what
# `cpack` (in build/) makes of it. Included from the top level, after the
# package and the tool are defined.
#
#   P/bin/zelk                   the tool; without --image it finds the images in ../share/zelk
#   P/share/zelk/                the module images (IA-32 and X64: .efi, .map, .te)
#   P/share/zelk/ZelkPkg/        the platform package
#   P/share/doc/zelk/            README.md and docs/*.md, copyright, changelog.gz
#   P/share/man/man1/zelk.1.gz   the man page, made from the tool's own help
#
# cpack writes two packages: zelk_<version>_<arch>.deb (the tool, the images,
# the documents and the man page; its Depends found by dpkg-shlibdeps from
# what the tool links) and ZelkPkg-<version>.tar.gz (the folder ZelkPkg/ with
# its SHA256SUMS), each with a .sha256 file beside it.
include(GNUInstallDirs)

set(ZELK_MAN_PAGE ${PROJECT_BINARY_DIR}/man/zelk.1)
add_custom_command(OUTPUT ${ZELK_MAN_PAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
  COMMAND ${CMAKE_COMMAND} -DZELK=$<TARGET_FILE:zelk> -DOUT=${ZELK_MAN_PAGE}
          -P ${PROJECT_SOURCE_DIR}/package/ManPage.cmake
  DEPENDS zelk ${PROJECT_SOURCE_DIR}/package/ManPage.cmake
  COMMENT "Man page zelk.1 from zelk --help"
  VERBATIM)
# FILE.gz beside FILE, as Debian keeps a man page and a changelog: without a
# name or time stamp in the gzip header (the same bytes from every build).
function(zelk_gzip file)
  get_filename_component(name ${file} NAME)
  add_custom_command(OUTPUT ${file}.gz
    COMMAND gzip -9 -n -c ${file} > ${file}.gz
    DEPENDS ${file}
    COMMENT "${name}.gz"
    VERBATIM)
endfunction()
zelk_gzip(${ZELK_MAN_PAGE})
add_custom_target(zelk_man ALL DEPENDS ${ZELK_MAN_PAGE} ${ZELK_MAN_PAGE}.gz)

set(ZELK_SHARE ${CMAKE_INSTALL_DATADIR}/zelk)
install(TARGETS zelk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
set(images)
foreach(name IN ITEMS ZelkLumPei ZelkLumPeiX64)
  list(APPEND images ${PROJECT_BINARY_DIR}/${name}.efi ${PROJECT_BINARY_DIR}/${name}.map ${PROJECT_BINARY_DIR}/${name}.te)
endforeach()
install(FILES ${images} DESTINATION ${ZELK_SHARE} COMPONENT tool)
install(FILES ${ZELK_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
file(GLOB docs ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${docs} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zelk COMPONENT tool)
install(DIRECTORY ${ZELK_PACKAGE_DIR} DESTINATION ${ZELK_SHARE} COMPONENT kit)
# The archive's contents: the package folder at the top. Only a component
# install (cpack's) takes it.
install(DIRECTORY ${ZELK_PACKAGE_DIR} DESTINATION . COMPONENT kit_archive EXCLUDE_FROM_ALL)

set(ZELK_PACKAGE_CONTACT "ZelkLumPei maintainers <zelklumpei@example.invalid>"
    CACHE STRING "the Maintainer of the Debian package")
set(CPACK_PACKAGE_NAME zelk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ZelkLumPei")
set(CPACK_PACKAGE_CONTACT ${ZELK_PACKAGE_CONTACT})
# What Debian asks of every package's documentation folder: the copyright
# file and, for a package that is its own upstream, changelog.gz in the
# Debian changelog format.
set(ZELK_CHANGELOG ${PROJECT_BINARY_DIR}/doc/changelog)
set(ZELK_PACKAGE_VERSION ${PROJECT_VERSION})
configure_file(${PROJECT_SOURCE_DIR}/package/debian/changelog.in ${ZELK_CHANGELOG} @ONLY NEWLINE_STYLE UNIX)
zelk_gzip(${ZELK_CHANGELOG})
add_custom_target(zelk_changelog ALL DEPENDS ${ZELK_CHANGELOG}.gz)
install(FILES ${PROJECT_SOURCE_DIR}/package/debian/copyright ${ZELK_CHANGELOG}.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zelk COMPONENT tool)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host tool for the ZelkLumPei PEI module and firmware volumes")
# The extended description (cpack puts the summary before it), one paragraph.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "zelk runs the ZelkLumPei module image (IA-32 PE32 and X64 PE32+) in an
emulated PEI phase, makes and checks its output blocks, converts images to
TE and wraps them as PEIM firmware files, and lists and fills the firmware
volumes of platform images. The package also holds the module images with
their maps and TE images (in /usr/share/zelk) and the documents.")
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(ZELK_ARCHIVE_NAME ZelkPkg-${PROJECT_VERSION})
# Each generator takes its own components (package/CPackOptions.cmake.in).
configure_file(${PROJECT_SOURCE_DIR}/package/CPackOptions.cmake.in ${PROJECT_BINARY_DIR}/CPackOptions.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackOptions.cmake)
include(CPack)
