// The platform call of the signal code in the browser's WebAssembly module. The module
// loads no input file of its own (the page hands it bytes), so of the platform calls only
// the huge-page hint is linked, and WebAssembly memory has no huge pages to ask for.
#include "platform_io.hpp"

void prefer_huge_pages(void* /*buffer*/, std::size_t /*size*/) {
}
