# The prefix may be a copy from the dependency cache, and its .pc files name the folder it was
# built in: pkg-config takes each prefix from where its file lies instead.
set(PKG_CONFIG_ARGN --define-prefix)

# The Windows build: every executable carries the program manifest (UTF-8 code page, long paths).
set(_manifest_rc ${CMAKE_BINARY_DIR}/program-manifest.rc)
set(_manifest_obj ${CMAKE_BINARY_DIR}/program-manifest.o)
file(WRITE ${_manifest_rc} "1 24 \"${CMAKE_CURRENT_LIST_DIR}/windows/program.manifest\"\n")
execute_process(COMMAND ${CMAKE_RC_COMPILER} ${_manifest_rc} -O coff -o ${_manifest_obj} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "windres could not compile the program manifest")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/windows/program.manifest)
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${_manifest_obj}")

# The program folder and its zip (the `windows_zip` target, `make windows`):
#   quillet-tile-converter-<version>-win64/{quillet-cli.exe, pmtiles.exe, quillet-gdaladdo.exe, binaries/}
set(QUILLET_WINDOWS_FOLDER quillet-tile-converter-${PROJECT_VERSION}-win64)
set(_zip_dir ${CMAKE_BINARY_DIR}/..)
set(_stage ${CMAKE_BINARY_DIR}/zip/${QUILLET_WINDOWS_FOLDER})
add_custom_target(windows_zip
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/zip
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_stage}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:quillet-cli> $<TARGET_FILE:pmtiles> $<TARGET_FILE:quillet-gdaladdo>
          $<$<TARGET_EXISTS:quillet-tile-converter>:$<TARGET_FILE:quillet-tile-converter>> ${_stage}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_BINARY_DIR}/bin/binaries ${_stage}/binaries
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/zip
          ${CMAKE_COMMAND} -E tar cf ${_zip_dir}/${QUILLET_WINDOWS_FOLDER}.zip --format=zip ${QUILLET_WINDOWS_FOLDER}
  DEPENDS quillet-cli pmtiles quillet-gdaladdo engine_tree $<TARGET_NAME_IF_EXISTS:quillet-tile-converter>
  COMMENT "Packing ${QUILLET_WINDOWS_FOLDER}.zip"
  VERBATIM)

# The per-user MSI of the same folder (the `windows_msi` target, `make windows`), built with wixl:
#   quillet-tile-converter-<version>-win64.msi
set(QUILLET_WINDOWS_MSI ${_zip_dir}/${QUILLET_WINDOWS_FOLDER}.msi)
add_custom_target(windows_msi
  COMMAND ${PROJECT_SOURCE_DIR}/packaging/windows/build-msi ${_stage} ${QUILLET_WINDOWS_MSI} ${PROJECT_VERSION}
          ${PROJECT_SOURCE_DIR}/icons/icon.ico ${CMAKE_BINARY_DIR}/msi
  DEPENDS windows_zip ${PROJECT_SOURCE_DIR}/packaging/windows/quillet-tile-converter.wxs
  COMMENT "Building ${QUILLET_WINDOWS_FOLDER}.msi"
  VERBATIM)
