# The engine tree beside the executables:
#   binaries/pmtiles
#   binaries/gdal/Library/bin/{gdalinfo,gdal_translate,gdalwarp,gdaladdo}
#   binaries/gdal/Library/share/{gdal,proj}
# On Linux its entries are symlinks to the system's GDAL utilities and data (Debian's gdal-bin).
#
# quillet_lay_engine_tree() uses file() commands only, so the same call lays the tree at
# build time (through a generated script) and at install time (inside install(CODE)).

# Global, so the deferred and install-time calls from other directories still find this file.
set(QUILLET_ENGINE_TREE_MODULE "${CMAKE_CURRENT_LIST_FILE}" CACHE INTERNAL "")

# Places SRC at DST as a symlink (or, with COPY, as a copy), replacing whatever DST was.
function(_quillet_engine_place src dst copy)
  if(IS_SYMLINK "${dst}" OR EXISTS "${dst}")
    file(REMOVE_RECURSE "${dst}")
  endif()
  if(copy)
    if(IS_DIRECTORY "${src}")
      file(COPY "${src}/" DESTINATION "${dst}" FOLLOW_SYMLINK_CHAIN)
    else()
      get_filename_component(dir "${dst}" DIRECTORY)
      get_filename_component(name "${dst}" NAME)
      file(COPY "${src}" DESTINATION "${dir}" FOLLOW_SYMLINK_CHAIN)
      get_filename_component(src_name "${src}" NAME)
      if(NOT src_name STREQUAL name)
        file(RENAME "${dir}/${src_name}" "${dst}")
      endif()
    endif()
  else()
    file(CREATE_LINK "${src}" "${dst}" SYMBOLIC)
  endif()
endfunction()

# quillet_lay_engine_tree(ROOT <dir> GDAL_TOOLS <paths...> GDAL_DATA <dir> PROJ_DATA <dir>
#                         [PMTILES <path>] [GDALADDO <path>] [COPY])
# ROOT is the folder that receives "binaries" (the resource directory). GDALADDO replaces the
# gdaladdo entry with our launcher, which keeps WebP tile sets WebP in their overview levels.
function(quillet_lay_engine_tree)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "COPY" "ROOT;GDAL_DATA;PROJ_DATA;PMTILES;GDALADDO" "GDAL_TOOLS")
  if(NOT ARG_ROOT)
    message(FATAL_ERROR "quillet_lay_engine_tree: ROOT is required")
  endif()
  set(engine "${ARG_ROOT}/binaries")
  set(library "${engine}/gdal/Library")
  file(MAKE_DIRECTORY "${library}/bin" "${library}/share")
  foreach(tool IN LISTS ARG_GDAL_TOOLS)
    get_filename_component(name "${tool}" NAME)
    _quillet_engine_place("${tool}" "${library}/bin/${name}" "${ARG_COPY}")
  endforeach()
  if(ARG_GDALADDO)
    get_filename_component(suffix "${ARG_GDALADDO}" LAST_EXT)
    _quillet_engine_place("${ARG_GDALADDO}" "${library}/bin/gdaladdo${suffix}" "${ARG_COPY}")
  endif()
  if(ARG_GDAL_DATA)
    _quillet_engine_place("${ARG_GDAL_DATA}" "${library}/share/gdal" "${ARG_COPY}")
  endif()
  if(ARG_PROJ_DATA)
    _quillet_engine_place("${ARG_PROJ_DATA}" "${library}/share/proj" "${ARG_COPY}")
  endif()
  if(ARG_PMTILES)
    # Keep the packer's own suffix (".exe" on Windows).
    get_filename_component(suffix "${ARG_PMTILES}" LAST_EXT)
    _quillet_engine_place("${ARG_PMTILES}" "${engine}/pmtiles${suffix}" "${ARG_COPY}")
  endif()
endfunction()

# Finds the GDAL utilities and the GDAL and PROJ data on this system (configure time).
function(quillet_find_engine)
  set(found_tools "")
  foreach(tool IN ITEMS gdalinfo gdal_translate gdalwarp gdaladdo)
    string(TOUPPER "${tool}" upper)
    find_program(QUILLET_ENGINE_${upper} NAMES ${tool} DOC "GDAL utility ${tool} for the engine tree")
    if(QUILLET_ENGINE_${upper})
      list(APPEND found_tools "${QUILLET_ENGINE_${upper}}")
    else()
      message(WARNING "Engine tree: ${tool} not found (install gdal-bin); tools that need it will fail")
    endif()
  endforeach()
  set(prefix "")
  if(QUILLET_ENGINE_GDALINFO)
    get_filename_component(bin_dir "${QUILLET_ENGINE_GDALINFO}" DIRECTORY)
    get_filename_component(prefix "${bin_dir}" DIRECTORY)
  endif()
  find_path(QUILLET_ENGINE_GDAL_DATA NAMES gdalvrt.xsd HINTS "${prefix}/share/gdal" PATH_SUFFIXES share/gdal gdal
            DOC "GDAL's data folder for the engine tree")
  find_path(QUILLET_ENGINE_PROJ_DATA NAMES proj.db HINTS "${prefix}/share/proj" PATH_SUFFIXES share/proj proj
            DOC "PROJ's data folder for the engine tree")
  foreach(var QUILLET_ENGINE_GDAL_DATA QUILLET_ENGINE_PROJ_DATA)
    if(NOT ${var})
      message(WARNING "Engine tree: ${var} not found (install gdal-data and proj-data)")
    endif()
  endforeach()
  set(QUILLET_ENGINE_FOUND_TOOLS "${found_tools}" PARENT_SCOPE)
endfunction()

# The arguments of quillet_lay_engine_tree for what quillet_find_engine found, with the
# packer when its target exists. Call after the pmtiles target has been defined.
function(_quillet_engine_lay_call root out_var)
  quillet_find_engine()
  set(call "quillet_lay_engine_tree(ROOT \"${root}\"")
  string(APPEND call " GDAL_TOOLS")
  foreach(tool IN LISTS QUILLET_ENGINE_FOUND_TOOLS)
    string(APPEND call " \"${tool}\"")
  endforeach()
  if(QUILLET_ENGINE_GDAL_DATA)
    string(APPEND call " GDAL_DATA \"${QUILLET_ENGINE_GDAL_DATA}\"")
  endif()
  if(QUILLET_ENGINE_PROJ_DATA)
    string(APPEND call " PROJ_DATA \"${QUILLET_ENGINE_PROJ_DATA}\"")
  endif()
  if(TARGET pmtiles)
    string(APPEND call " PMTILES \"$<TARGET_FILE:pmtiles>\"")
  endif()
  if(TARGET quillet-gdaladdo)
    string(APPEND call " GDALADDO \"$<TARGET_FILE:quillet-gdaladdo>\"")
  endif()
  set(${out_var} "${call}" PARENT_SCOPE)
endfunction()

# Build time: the target `engine_tree` (part of ALL) lays the tree in the runtime output folder.
function(quillet_engine_tree_target)
  if(TARGET engine_tree)
    return()
  endif()
  _quillet_engine_lay_call("${CMAKE_RUNTIME_OUTPUT_DIRECTORY}" call)
  set(script "${CMAKE_BINARY_DIR}/engine_tree/lay_engine_tree.cmake")
  file(GENERATE OUTPUT "${script}" CONTENT "include(\"${QUILLET_ENGINE_TREE_MODULE}\")\n${call})\n")
  add_custom_target(engine_tree ALL COMMAND "${CMAKE_COMMAND}" -P "${script}"
                    COMMENT "Laying the engine tree in ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/binaries" VERBATIM)
  foreach(tool pmtiles quillet-gdaladdo)
    if(TARGET ${tool})
      add_dependencies(engine_tree ${tool})
    endif()
  endforeach()
endfunction()

# Install time: quillet_install_engine_tree(DESTINATION <dir relative to the prefix> [COPY])
# lays the same tree under the installed resource directory. COPY copies instead of linking
# (for a self-contained package).
function(quillet_install_engine_tree)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "COPY" "DESTINATION" "")
  _quillet_engine_lay_call("\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ARG_DESTINATION}" call)
  if(ARG_COPY)
    string(APPEND call " COPY")
  endif()
  install(CODE "include(\"${QUILLET_ENGINE_TREE_MODULE}\")\n${call})")
endfunction()
