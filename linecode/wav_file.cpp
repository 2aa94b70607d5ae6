#include "wav_file.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

constexpr std::size_t WAV_HEADER_SIZE = 44;

void put_u16(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(std::uint8_t* at, std::uint32_t value) {
    put_u16(at, value & 0xFFFFU);
    put_u16(at + 2, value >> 16);
}

void put_tag(std::uint8_t* at, const char (&tag)[5]) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(tag[i]);
    }
}

} // namespace

void discard_incomplete(const char* path) {
    std::error_code error;
    const std::filesystem::path written = std::filesystem::canonical(path, error);
    if (!error && std::filesystem::is_regular_file(written, error)) {
        std::filesystem::remove(written, error);
    }
}

int write_wav(const std::uint8_t* samples, std::int32_t length, const char* path, const WAVEFORMATEX& format) {
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        std::perror(path);
        return -1;
    }

    const auto data_size = static_cast<std::uint32_t>(length);
    std::uint8_t header[WAV_HEADER_SIZE];
    put_tag(header + 0, "RIFF");
    put_u32(header + 4, data_size + 36);
    put_tag(header + 8, "WAVE");
    put_tag(header + 12, "fmt ");
    put_u32(header + 16, 16);
    put_u16(header + 20, format.wFormatTag);
    put_u16(header + 22, format.nChannels);
    put_u32(header + 24, format.nSamplesPerSec);
    put_u32(header + 28, format.nBlockAlign * format.nSamplesPerSec);
    put_u16(header + 32, format.nBlockAlign);
    put_u16(header + 34, format.wBitsPerSample);
    put_tag(header + 36, "data");
    put_u32(header + 40, data_size);

    bool written = std::fwrite(header, 1, WAV_HEADER_SIZE, file) == WAV_HEADER_SIZE &&
                   std::fwrite(samples, 1, data_size, file) == data_size;
    int error = written ? 0 : errno;
    if (std::fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        errno = error;
        std::perror(path);
        discard_incomplete(path);
        return -1;
    }
    return 0;
}
