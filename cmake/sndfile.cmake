# libsndfile as the imported target sndfile::sndfile.
#
# Linux: Debian's libsndfile1-dev, found through pkg-config.
# Windows (MinGW-w64 cross build): the DLL that scripts/mingw-libsndfile builds, found in
# SNDFILE_MINGW_PREFIX. There SNDFILE_DLL and SNDFILE_LICENSE name the DLL and its licence
# text, which go beside the .exe in a package; elsewhere both are empty. Both are global
# (internal cache entries), so they hold in every folder, whichever included this first.
#
# sndfile_copy_dll(target) copies the DLL beside the target's .exe after each build, so
# the program runs from its build folder (and under Wine); elsewhere it does nothing.
include_guard(GLOBAL)

if(WIN32)
  set(SNDFILE_MINGW_PREFIX "${CMAKE_SOURCE_DIR}/build/deps/mingw-libsndfile"
      CACHE PATH "Install folder of scripts/mingw-libsndfile")
  set(SNDFILE_DLL "${SNDFILE_MINGW_PREFIX}/bin/libsndfile-1.dll" CACHE INTERNAL "libsndfile DLL")
  set(SNDFILE_LICENSE "${SNDFILE_MINGW_PREFIX}/bin/COPYING" CACHE INTERNAL "libsndfile DLL's licence")
  set(_sndfile_implib "${SNDFILE_MINGW_PREFIX}/lib/libsndfile.dll.a")
  foreach(_sndfile_file IN ITEMS "${SNDFILE_DLL}" "${SNDFILE_LICENSE}" "${_sndfile_implib}")
    if(NOT EXISTS "${_sndfile_file}")
      message(FATAL_ERROR "${_sndfile_file} is missing: run scripts/mingw-libsndfile "
                          "(or set SNDFILE_MINGW_PREFIX to where it installed libsndfile)")
    endif()
  endforeach()
  add_library(sndfile::sndfile SHARED IMPORTED GLOBAL)
  set_target_properties(sndfile::sndfile PROPERTIES
    IMPORTED_LOCATION "${SNDFILE_DLL}"
    IMPORTED_IMPLIB "${_sndfile_implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${SNDFILE_MINGW_PREFIX}/include")
else()
  set(SNDFILE_DLL "" CACHE INTERNAL "libsndfile DLL")
  set(SNDFILE_LICENSE "" CACHE INTERNAL "libsndfile DLL's licence")
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SNDFILE_PC REQUIRED IMPORTED_TARGET GLOBAL sndfile)
  add_library(sndfile::sndfile ALIAS PkgConfig::SNDFILE_PC)
endif()

function(sndfile_copy_dll target)
  if(SNDFILE_DLL)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "${SNDFILE_DLL}" "$<TARGET_FILE_DIR:${target}>"
      VERBATIM)
  endif()
endfunction()
