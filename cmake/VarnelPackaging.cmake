# The manual page and the packages that `cpack` makes from the installed files.
#
# On Linux: a Debian package (cpack -G DEB) of the tool, its manual page, the static library, its
# headers and its CMake package files, installed under /usr. Configure with
# -DCMAKE_INSTALL_PREFIX=/usr so that GNUInstallDirs puts the library in Debian's multiarch folder
# (lib/x86_64-linux-gnu); find_package(Varnel) finds it there, or in /usr/lib, with no prefix given.
# On Windows (the cross build): a ZIP (cpack -G ZIP) of the same with varnel.exe, the manual
# page as plain text, since Windows has no man, and with TLS, doc/openssl.txt: the version of the
# OpenSSL inside varnel.exe and its license.
#
# The manual page is doc/varnel.1 (UTF-8, with tables for tbl); both forms are made at build time.

set(VARNEL_MAN_SOURCE ${PROJECT_SOURCE_DIR}/doc/varnel.1)

if(WIN32)
  # The host's groff renders the page: -k reads the UTF-8 text, -t runs tbl, and -P-c -P-b -P-u
  # leave plain characters without overstrikes or escape sequences.
  find_program(VARNEL_GROFF groff NO_CMAKE_FIND_ROOT_PATH)
  if(VARNEL_GROFF)
    set(VARNEL_MAN_TEXT ${CMAKE_CURRENT_BINARY_DIR}/doc/varnel.txt)
    add_custom_command(OUTPUT ${VARNEL_MAN_TEXT}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/doc
      COMMAND ${VARNEL_GROFF} -k -t -man -Tutf8 -P-c -P-b -P-u ${VARNEL_MAN_SOURCE}
              > ${VARNEL_MAN_TEXT}
      DEPENDS ${VARNEL_MAN_SOURCE}
      COMMENT "Rendering the manual page as text"
      VERBATIM)
    add_custom_target(varnel_man ALL DEPENDS ${VARNEL_MAN_TEXT})
    install(FILES ${VARNEL_MAN_TEXT} DESTINATION doc)
  else()
    message(WARNING "groff not found: the package will have no doc/varnel.txt "
                    "(install groff-base)")
  endif()
  # varnel.exe holds OpenSSL, linked statically (scripts/build-openssl-windows.sh): the zip says
  # which version, from which Debian source package (the build's stamp), and carries its license.
  if(VARNEL_TLS)
    set(VARNEL_OPENSSL_NOTICE ${CMAKE_CURRENT_BINARY_DIR}/doc/openssl.txt)
    set(debian_version "")
    if(EXISTS ${OPENSSL_ROOT_DIR}/varnel-openssl.stamp)
      file(STRINGS ${OPENSSL_ROOT_DIR}/varnel-openssl.stamp debian_version LIMIT_COUNT 1)
      set(debian_version " (Debian source package openssl ${debian_version})")
    endif()
    set(license "")
    if(EXISTS ${OPENSSL_ROOT_DIR}/LICENSE.txt)
      file(READ ${OPENSSL_ROOT_DIR}/LICENSE.txt license)
    endif()
    file(WRITE ${VARNEL_OPENSSL_NOTICE}
         "varnel.exe holds OpenSSL ${OPENSSL_VERSION}${debian_version}, linked statically, for "
         "FTP over TLS.\n\nOpenSSL's license:\n\n${license}")
    install(FILES ${VARNEL_OPENSSL_NOTICE} DESTINATION doc)
  endif()
else()
  # Compressed as Debian wants its manual pages; -n keeps name and time out of the gzip header, so
  # that the same page always gives the same bytes.
  find_program(VARNEL_GZIP gzip NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(VARNEL_MAN_GZ ${CMAKE_CURRENT_BINARY_DIR}/doc/varnel.1.gz)
  add_custom_command(OUTPUT ${VARNEL_MAN_GZ}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/doc
    COMMAND ${VARNEL_GZIP} -9 -n -c ${VARNEL_MAN_SOURCE} > ${VARNEL_MAN_GZ}
    DEPENDS ${VARNEL_MAN_SOURCE}
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(varnel_man ALL DEPENDS ${VARNEL_MAN_GZ})
  install(FILES ${VARNEL_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_PACKAGE_NAME varnel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "fetch a file from an FTP server as Base64 text, or a listing")
# Lines of the Debian control file's extended description, which must stay under 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "varnel fetches one thing from an FTP server and prints it on standard\n"
    "output: a file as one line of Base64, or, when the URL's path ends in /,\n"
    "the directory listing.\n"
    "\n"
    "The package also holds the network library under it: libvarnel.a, its\n"
    "headers under <varnel/...> and its CMake package files, for\n"
    "find_package(Varnel) and the target Varnel::varnel.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
# Binaries are stripped in the package; the static library keeps its symbols.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)

# The maintainer field is mandatory in a Debian package.
set(VARNEL_PACKAGE_CONTACT
    "Seed 6d336d3e maintainers <maintainers@users.noreply.c-seed-6d336d3e.example>"
    CACHE STRING "Maintainer of the packages, \"Name <address>\"")
set(CPACK_PACKAGE_CONTACT ${VARNEL_PACKAGE_CONTACT})

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME varnel-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The dependencies are read from the binary by dpkg-shlibdeps (package dpkg-dev); without it,
  # the libraries a C++ program built by g++ needs are named by hand.
  find_program(VARNEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(VARNEL_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
    if(VARNEL_TLS)
      string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libssl3")
    endif()
  endif()
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    message(STATUS "Packages: the library goes to /usr/${CMAKE_INSTALL_LIBDIR}; configure with "
                   "-DCMAKE_INSTALL_PREFIX=/usr for Debian's multiarch folder")
  endif()
endif()

include(CPack)
