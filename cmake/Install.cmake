# What `cmake --install` lays out, and the Debian package built from it (`package` target).
#
# Relative to the prefix (/usr in the package):
#   lib/quillet-tile-converter/            the executables, side by side: each looks for
#     quillet-tile-converter, quillet-cli,  binaries/ in the folder of its own resolved path
#     pmtiles, quillet-gdaladdo,
#     lerc-decode
#     binaries/                            the engine tree: links to the system's GDAL tools and
#                                          data, gdaladdo to our launcher, pmtiles to our packer,
#                                          lerc-decode to our LERC decoder
#   bin/quillet-tile-converter, bin/quillet-cli   relative links into that folder
#   share/applications/<app id>.desktop
#   share/mime/packages/<app id>.xml       types for .mbtiles, .tpk and .tpkx
#   share/icons/hicolor/{32x32,128x128,256x256}/apps/<app id>.png, scalable/apps/<app id>.svg
#
# Links inside the tree are relative so an unpacked package (dpkg -x into any folder) works as
# it stands; the GDAL links are absolute and resolve once gdal-bin is installed, which the
# package depends on. Debian's triggers refresh the MIME, desktop and icon caches, so the
# package needs no maintainer scripts.

include(${PROJECT_SOURCE_DIR}/cmake/EngineTree.cmake)

# The identity lives in one place, the program's own header.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/lib/startup.hpp _identity REGEX "k(AppId|ProductName) = ")
foreach(_line IN LISTS _identity)
  string(REGEX MATCH "k([A-Za-z]+) = \"([^\"]*)\"" _ "${_line}")
  if(CMAKE_MATCH_1 STREQUAL "AppId")
    set(QUILLET_APP_ID "${CMAKE_MATCH_2}")
  elseif(CMAKE_MATCH_1 STREQUAL "ProductName")
    set(QUILLET_PRODUCT_NAME "${CMAKE_MATCH_2}")
  endif()
endforeach()
if(NOT QUILLET_APP_ID OR NOT QUILLET_PRODUCT_NAME)
  message(FATAL_ERROR "Install: kAppId or kProductName not found in src/lib/startup.hpp")
endif()

set(QUILLET_PACKAGE_NAME quillet-tile-converter)
set(QUILLET_INSTALL_APPDIR lib/${QUILLET_PACKAGE_NAME})

# The executables that exist in this configuration (the window is optional).
set(_programs "")
foreach(_target quillet-tile-converter quillet-cli pmtiles quillet-gdaladdo lerc-decode)
  if(TARGET ${_target})
    list(APPEND _programs ${_target})
  endif()
endforeach()
foreach(_needed quillet-cli pmtiles quillet-gdaladdo)
  if(NOT TARGET ${_needed})
    message(WARNING "Install: target ${_needed} is missing; the installed program will not work")
  endif()
endforeach()
install(TARGETS ${_programs} RUNTIME DESTINATION ${QUILLET_INSTALL_APPDIR})

# The engine tree, with links relative to the installed folder for our own two entries.
set(_own_entries PMTILES "../pmtiles" GDALADDO "../../../../quillet-gdaladdo")
if(TARGET lerc-decode)
  list(APPEND _own_entries LERC_DECODE "../lerc-decode")
endif()
_quillet_engine_lay_call("\${_appdir}" _lay ${_own_entries})
install(CODE "
  include(\"${QUILLET_ENGINE_TREE_MODULE}\")
  set(_appdir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${QUILLET_INSTALL_APPDIR}\")
  message(STATUS \"Installing: \${_appdir}/binaries (engine tree)\")
  ${_lay}
")

# On PATH: links, so /proc/self/exe still names the real folder with binaries/ beside it.
foreach(_program quillet-tile-converter quillet-cli)
  if(TARGET ${_program})
    install(CODE "
      set(_link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${_program}\")
      message(STATUS \"Installing: \${_link}\")
      file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
      if(IS_SYMLINK \"\${_link}\" OR EXISTS \"\${_link}\")
        file(REMOVE \"\${_link}\")
      endif()
      file(CREATE_LINK \"../${QUILLET_INSTALL_APPDIR}/${_program}\" \"\${_link}\" SYMBOLIC)
    ")
  endif()
endforeach()

# Desktop integration.
configure_file(${PROJECT_SOURCE_DIR}/packaging/app.desktop.in ${CMAKE_BINARY_DIR}/packaging/${QUILLET_APP_ID}.desktop @ONLY)
if(TARGET quillet-tile-converter)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${QUILLET_APP_ID}.desktop DESTINATION share/applications)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/mime.xml DESTINATION share/mime/packages RENAME ${QUILLET_APP_ID}.xml)
foreach(_icon "32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png")
  string(REPLACE ":" ";" _icon "${_icon}")
  list(GET _icon 0 _size)
  list(GET _icon 1 _file)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${_file} DESTINATION share/icons/hicolor/${_size}/apps
          RENAME ${QUILLET_APP_ID}.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/icons/icon.svg DESTINATION share/icons/hicolor/scalable/apps
        RENAME ${QUILLET_APP_ID}.svg)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QUILLET_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quillet")
set(CPACK_PACKAGE_CONTACT "Quillet developers <packages@quillet.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Converts GeoTIFF, MBTiles and Esri tile packages to COG and PMTiles")
# The long description; CPack puts the summary above it as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "${QUILLET_PRODUCT_NAME} prepares map files for the Quillet map application on the
user's own machine, without uploading anything: GeoTIFF/TIFF rasters, MBTiles
databases and Esri tile packages (.tpk, .tpkx) become Cloud-Optimized GeoTIFF or
PMTiles archives. It drives the GDAL command-line tools.

The package holds the desktop program and quillet-cli, its command-line front end.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries come from dpkg-shlibdeps over the executables; the GDAL tools are run,
# not linked, so gdal-bin (which brings gdal-data and proj-data) is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gdal-bin")
# The page draws its icons with emoji.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-color-emoji")
set(CPACK_STRIP_FILES ON)
include(CPack)
