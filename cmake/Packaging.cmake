# Release packages, made by cpack in a build folder: the Windows plug-in as a ZIP archive, the
# Linux command with its plug-in, manual page and completion as a .deb and a tarball.
set(MZ_RELEASE_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})

set(CPACK_PACKAGE_NAME Mozaro)
set(CPACK_PACKAGE_VENDOR Velloran)
set(CPACK_PACKAGE_VERSION ${MZ_RELEASE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Video effect that turns a layer into one tile of an endless, seamless lattice")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/release)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME Mozaro-${MZ_RELEASE_VERSION}-windows-x64)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/release/INSTALL.txt.in ${CMAKE_BINARY_DIR}/release-files/INSTALL.txt @ONLY
    NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_BINARY_DIR}/release-files/INSTALL.txt ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION .)
  # The plug-in's checksum, in sha256sum's format, from the file as installed.
  install(CODE [[
    set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    file(SHA256 "${root}/Mozaro.aex" hash)
    file(WRITE "${root}/SHA256SUMS" "${hash}  Mozaro.aex\n")
  ]])
else()
  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_PACKAGE_FILE_NAME Mozaro-${MZ_RELEASE_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/mozaro)
  # Packages carry the programs without their symbol tables; `cmake --install` keeps them.
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_PACKAGE_NAME mozaro)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Velloran <support@${MZ_MAKER_DOMAIN}>")
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${MZ_MAKER_URL})
  # The libraries the programs link, found by dpkg-shlibdeps; ffmpeg for video, OpenCL optional.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ffmpeg")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "ocl-icd-libopencl1")
endif()

include(CPack)
