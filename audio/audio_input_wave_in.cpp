// The capture device on Windows: wave-in on the preferred recording device
// (WAVE_MAPPER). A ring of buffers is queued; wave-in fills them in turn and signals an
// event as each one is done; read_input copies from the oldest and queues it again once
// it is empty. Should every buffer of the ring be full at once, wave-in has nowhere to
// put what it records: that is an overrun.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "audio_device.hpp"

namespace {

constexpr std::size_t RING_BUFFERS = 16;
constexpr std::uint32_t BUFFER_MS = 50; // so 800 ms in all
// How long to wait for a buffer before deciding the device has stopped delivering.
constexpr DWORD STALL_MS = 5000;

} // namespace

struct audio_input {
    HWAVEIN handle{};
    HANDLE filled{}; // signalled by wave-in whenever a buffer is done
    std::vector<std::int16_t> samples;
    std::array<WAVEHDR, RING_BUFFERS> headers{};
    std::size_t next = 0;     // the buffer read from now
    std::size_t taken = 0;    // bytes of it already read
    std::size_t prepared = 0; // headers prepared so far
};

namespace {

bool queue_buffer(audio_input& device, WAVEHDR& header) {
    header.dwFlags &= ~static_cast<DWORD>(WHDR_DONE);
    header.dwBytesRecorded = 0;
    return waveInAddBuffer(device.handle, &header, sizeof header) == MMSYSERR_NOERROR;
}

bool all_done(const audio_input& device) {
    return std::all_of(device.headers.begin(), device.headers.end(),
                       [](const WAVEHDR& header) { return (header.dwFlags & WHDR_DONE) != 0; });
}

void release(audio_input* device) {
    waveInReset(device->handle);
    for (std::size_t i = 0; i < device->prepared; ++i) {
        waveInUnprepareHeader(device->handle, &device->headers[i], sizeof device->headers[i]);
    }
    waveInClose(device->handle);
    CloseHandle(device->filled);
    delete device;
}

} // namespace

audio_input* open_input(std::uint32_t rate) {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 1;
    format.nSamplesPerSec = rate;
    format.wBitsPerSample = 16;
    format.nBlockAlign = 2;
    format.nAvgBytesPerSec = rate * 2;
    HANDLE filled = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (filled == nullptr) {
        return nullptr;
    }
    HWAVEIN handle{};
    if (waveInOpen(&handle, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(filled), 0, CALLBACK_EVENT) !=
        MMSYSERR_NOERROR) {
        CloseHandle(filled);
        return nullptr;
    }
    auto* device = new audio_input{handle, filled, {}, {}, 0, 0, 0};
    const std::size_t buffer_samples = std::max<std::size_t>(1, rate * BUFFER_MS / 1000);
    device->samples.resize(buffer_samples * RING_BUFFERS);
    for (std::size_t i = 0; i < RING_BUFFERS; ++i) {
        WAVEHDR& header = device->headers[i];
        header.lpData = reinterpret_cast<char*>(device->samples.data() + i * buffer_samples);
        header.dwBufferLength = static_cast<DWORD>(buffer_samples * sizeof(std::int16_t));
        if (waveInPrepareHeader(handle, &header, sizeof header) != MMSYSERR_NOERROR) {
            release(device);
            return nullptr;
        }
        ++device->prepared;
        if (!queue_buffer(*device, header)) {
            release(device);
            return nullptr;
        }
    }
    if (waveInStart(handle) != MMSYSERR_NOERROR) {
        release(device);
        return nullptr;
    }
    return device;
}

std::string read_input(audio_input* device, std::int16_t* samples, std::size_t frames) {
    std::size_t wanted = frames * sizeof(std::int16_t);
    auto* out = reinterpret_cast<char*>(samples);
    while (wanted > 0) {
        WAVEHDR& header = device->headers[device->next];
        while ((header.dwFlags & WHDR_DONE) == 0) {
            if (WaitForSingleObject(device->filled, STALL_MS) == WAIT_TIMEOUT && (header.dwFlags & WHDR_DONE) == 0) {
                return "the audio input stopped delivering samples";
            }
        }
        if (device->taken == 0 && all_done(*device)) {
            return "the capture overran: samples were lost because they were not read in time";
        }
        const std::size_t part = std::min<std::size_t>(wanted, header.dwBytesRecorded - device->taken);
        std::memcpy(out, header.lpData + device->taken, part);
        out += part;
        wanted -= part;
        device->taken += part;
        if (device->taken == header.dwBytesRecorded) {
            if (!queue_buffer(*device, header)) {
                return "the audio input failed: a buffer could not be queued again";
            }
            device->taken = 0;
            device->next = (device->next + 1) % RING_BUFFERS;
        }
    }
    return {};
}

std::vector<input_jump> input_jumps(const audio_input* /*device*/) {
    return {};
}

void close_input(audio_input* device) {
    release(device);
}
