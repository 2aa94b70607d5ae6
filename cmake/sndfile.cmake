# libsndfile as the imported target sndfile::sndfile, and sndfile_copy_dll(target), which
# puts the library's DLL beside a Windows program (nothing to do elsewhere).
# This version finds libsndfile through pkg-config on Linux only; on Windows it defines
# no target yet, and whatever needs libsndfile is then left out of the build.
if(NOT WIN32 AND NOT TARGET sndfile::sndfile)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET GLOBAL sndfile)
  add_library(sndfile::sndfile ALIAS PkgConfig::SNDFILE)
endif()

function(sndfile_copy_dll target)
endfunction()
