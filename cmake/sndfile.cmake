# libsndfile as the imported target sndfile::sndfile.
#
# First through libsndfile's own CMake package (find_package(SndFile CONFIG)), as its CMake
# install, vcpkg or a native Windows install provide it; the MinGW-w64 cross build finds
# the one that scripts/mingw-libsndfile installs in SNDFILE_MINGW_PREFIX the same way. On
# Linux, where Debian ships no such package, through pkg-config.
#
# Where libsndfile is a DLL, SNDFILE_DLL and SNDFILE_LICENSE name the DLL and its licence
# text, which go beside the .exe in a package; elsewhere both are empty. Both are global
# (internal cache entries), so they hold in every folder, whichever included this first.
#
# sndfile_copy_dll(target) copies the DLL beside the target's .exe after each build, so
# the program runs from its build folder (and under Wine); elsewhere it does nothing.
include_guard(GLOBAL)

set(SNDFILE_DLL "" CACHE INTERNAL "libsndfile DLL")
set(SNDFILE_LICENSE "" CACHE INTERNAL "libsndfile DLL's licence")

if(MINGW)
  set(SNDFILE_MINGW_PREFIX "${CMAKE_SOURCE_DIR}/build/deps/mingw-libsndfile"
      CACHE PATH "Install folder of scripts/mingw-libsndfile")
  # A cross build looks for packages only under its root paths: the prefix becomes one.
  list(APPEND CMAKE_FIND_ROOT_PATH "${SNDFILE_MINGW_PREFIX}")
endif()
find_package(SndFile CONFIG QUIET)

if(TARGET SndFile::sndfile)
  add_library(sndfile::sndfile ALIAS SndFile::sndfile)
  if(WIN32)
    get_target_property(_sndfile_dll SndFile::sndfile IMPORTED_LOCATION_RELEASE)
    if(NOT _sndfile_dll)
      get_target_property(_sndfile_dll SndFile::sndfile IMPORTED_LOCATION)
    endif()
    get_filename_component(_sndfile_bin "${_sndfile_dll}" DIRECTORY)
    set(SNDFILE_DLL "${_sndfile_dll}" CACHE INTERNAL "libsndfile DLL")
    if(EXISTS "${_sndfile_bin}/COPYING")
      set(SNDFILE_LICENSE "${_sndfile_bin}/COPYING" CACHE INTERNAL "libsndfile DLL's licence")
    endif()
  endif()
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SNDFILE_PC REQUIRED IMPORTED_TARGET GLOBAL sndfile)
  add_library(sndfile::sndfile ALIAS PkgConfig::SNDFILE_PC)
elseif(MINGW)
  message(FATAL_ERROR "libsndfile's CMake package is not in ${SNDFILE_MINGW_PREFIX}: run scripts/mingw-libsndfile "
                      "(or set SNDFILE_MINGW_PREFIX to where it installed libsndfile)")
else()
  message(FATAL_ERROR "libsndfile's CMake package (SndFileConfig.cmake) was not found: install libsndfile "
                      "(for example with vcpkg) and add its folder to CMAKE_PREFIX_PATH")
endif()

function(sndfile_copy_dll target)
  if(SNDFILE_DLL)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "${SNDFILE_DLL}" "$<TARGET_FILE_DIR:${target}>"
      VERBATIM)
  endif()
endfunction()
