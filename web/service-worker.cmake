# Writes the service worker from its template: the list of files it keeps, and a cache
# version made from their contents, so that every change to the page or the module
# reaches devices that have it.
#   cmake -DTEMPLATE=sw.js.in -DOUTPUT=site/sw.js -DSITE_DIR=site "-DFILES=a,b,c" -P service-worker.cmake
string(REPLACE "," ";" files "${FILES}")
set(contents "")
set(quoted "")
foreach(file IN LISTS files)
  file(SHA256 "${SITE_DIR}/${file}" hash)
  string(APPEND contents "${file} ${hash}\n")
  list(APPEND quoted "'${file}'")
endforeach()
string(SHA256 version "${contents}")
string(SUBSTRING "${version}" 0 16 SITE_VERSION)
list(JOIN quoted ", " SITE_FILES)
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
