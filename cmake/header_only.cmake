# The header-only libraries unwarble and its tests use: CLI11 (CLI11::CLI11) and nlohmann's
# JSON library (nlohmann_json::nlohmann_json).
#
# Debian's copies serve the Windows cross build too, each through a folder that holds only
# its headers: the host's /usr/include must stay out of that build.
include_guard(GLOBAL)

if(CMAKE_CROSSCOMPILING)
  set(_host_headers ${CMAKE_BINARY_DIR}/host-headers)
  foreach(_library IN ITEMS "CLI11::CLI11|CLI/CLI.hpp|CLI" "nlohmann_json::nlohmann_json|nlohmann/json.hpp|nlohmann")
    string(REPLACE "|" ";" _library "${_library}")
    list(GET _library 0 _target)
    list(GET _library 1 _header)
    list(GET _library 2 _folder)
    find_path(_include_${_folder} ${_header} PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    file(MAKE_DIRECTORY ${_host_headers}/${_folder})
    file(CREATE_LINK ${_include_${_folder}}/${_folder} ${_host_headers}/${_folder}/${_folder} SYMBOLIC)
    add_library(${_target} INTERFACE IMPORTED GLOBAL)
    target_include_directories(${_target} INTERFACE ${_host_headers}/${_folder})
  endforeach()
else()
  find_package(CLI11 REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
endif()
