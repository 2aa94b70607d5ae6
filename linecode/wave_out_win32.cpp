// Windows plays the one queued buffer from memory, so the signal cannot have a gap.
#include "wave_out.hpp"

const char* wave_out_fault(HWAVEOUT /*device*/) {
    return nullptr;
}
