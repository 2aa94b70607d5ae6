#include "send.hpp"

#include "playback.hpp"
#include "waveform.hpp"

int send_waveform(const std::uint8_t* payload, std::int32_t count, std::int32_t rate, const char* out_path) {
    if (prepare_waveform(payload, count, rate) != 0) {
        return -1;
    }
    if (out_path != nullptr) {
        return write_waveform_wav(out_path);
    }
    return play_waveform(payload, count);
}
