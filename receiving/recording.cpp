#include "recording.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "decode_loop.hpp"

namespace {

void report_sndfile_error(const recording& rec) {
    std::fprintf(stderr, "%s: cannot read as audio: %s\n", rec.path.c_str(), sf_strerror(rec.file));
}

// Reads up to a block of frames as floats at full scale +-1. Unsigned 8-bit samples (the
// senders' own format) are read as they are stored and 16-bit ones as integers, and scaled
// here: faster than libsndfile's float path, and the same values.
sf_count_t read_block(recording& rec, std::vector<float>& floats, std::vector<short>& shorts) {
    const auto channels = static_cast<std::size_t>(rec.info.channels);
    const auto block_frames = static_cast<sf_count_t>(rec.block_frames);
    const int subtype = rec.info.format & SF_FORMAT_SUBMASK;
    rec.stored_u8 = nullptr;
    if (subtype == SF_FORMAT_PCM_U8 && (rec.info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV) {
        auto* const bytes = reinterpret_cast<unsigned char*>(shorts.data());
        rec.stored_u8 = bytes;
        const sf_count_t read = sf_read_raw(rec.file, bytes, block_frames * static_cast<sf_count_t>(channels));
        const std::size_t values = static_cast<std::size_t>(read > 0 ? read : 0);
        for (std::size_t i = 0; i < values; ++i) {
            floats[i] = static_cast<float>(bytes[i] - 128) * (1.0F / 128);
        }
        return static_cast<sf_count_t>(values / channels);
    }
    if (subtype != SF_FORMAT_PCM_S8 && subtype != SF_FORMAT_PCM_16 && subtype != SF_FORMAT_PCM_U8) {
        return sf_readf_float(rec.file, floats.data(), block_frames);
    }
    const sf_count_t frames = sf_readf_short(rec.file, shorts.data(), block_frames);
    samples_from_int16(shorts.data(), floats.data(), static_cast<std::size_t>(frames > 0 ? frames : 0) * channels);
    return frames;
}

// Room for a block of every channel: floats, and the integers or bytes read_block
// reads first.
struct block_buffers {
    std::vector<float> floats;
    std::vector<short> shorts;
    explicit block_buffers(const recording& rec)
        : floats(rec.block_frames * static_cast<std::size_t>(rec.info.channels)), shorts(floats.size()) {}
};

} // namespace

bool open_recording(const std::string& path, recording& rec) {
    rec.path = path;
    if (path != "-") {
        // libsndfile's own message for a file that does not open is vague; say why.
        std::FILE* probe = std::fopen(path.c_str(), "rb");
        if (probe == nullptr) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(errno));
            return false;
        }
        std::fclose(probe);
    }
    rec.file = sf_open(path.c_str(), SFM_READ, &rec.info);
    if (rec.file == nullptr) {
        report_sndfile_error(rec);
        return false;
    }
    return true;
}

void close_recording(recording& rec) {
    if (rec.file != nullptr) {
        sf_close(rec.file);
        rec.file = nullptr;
    }
    // libsndfile reads the copy through its descriptor and leaves closing it to us.
    if (rec.spool != nullptr) {
        std::fclose(rec.spool);
        rec.spool = nullptr;
    }
}

bool read_blocks(recording& rec, const block_reader& each) {
    block_buffers buffers(rec);
    for (;;) {
        const sf_count_t frames = read_block(rec, buffers.floats, buffers.shorts);
        if (frames <= 0) {
            break;
        }
        if (!each(buffers.floats.data(), static_cast<std::size_t>(frames))) {
            return false;
        }
    }
    if (sf_error(rec.file) != SF_ERR_NO_ERROR) {
        report_sndfile_error(rec);
        return false;
    }
    return true;
}

bool read_whole(recording& rec, const std::function<void(const float*, std::size_t)>& each) {
    // Standard input cannot be read twice: keep a copy, as 32-bit floats, to decode from.
    SNDFILE* spool_file = nullptr;
    if (!rec.info.seekable) {
        rec.spool = std::tmpfile();
        SF_INFO spool_info = rec.info;
        spool_info.format = SF_FORMAT_RAW | SF_FORMAT_FLOAT;
        spool_file = rec.spool == nullptr ? nullptr : sf_open_fd(fileno(rec.spool), SFM_RDWR, &spool_info, SF_FALSE);
        if (spool_file == nullptr) {
            std::fprintf(stderr, "%s: cannot keep a copy of standard input: %s\n", rec.path.c_str(),
                         sf_strerror(nullptr));
            return false;
        }
    }
    const bool read = read_blocks(rec, [&](const float* floats, std::size_t frames) {
        each(floats, frames);
        const auto count = static_cast<sf_count_t>(frames);
        if (spool_file != nullptr && sf_writef_float(spool_file, floats, count) != count) {
            std::fprintf(stderr, "%s: cannot keep a copy of standard input: %s\n", rec.path.c_str(),
                         sf_strerror(spool_file));
            return false;
        }
        return true;
    });
    if (!read) {
        if (spool_file != nullptr) {
            sf_close(spool_file);
        }
        return false;
    }
    if (spool_file != nullptr) {
        sf_close(rec.file);
        rec.file = spool_file;
        rec.info.format = SF_FORMAT_RAW | SF_FORMAT_FLOAT;
        rec.info.seekable = 1;
    }
    return rewind_recording(rec);
}

bool rewind_recording(recording& rec) {
    if (sf_seek(rec.file, 0, SEEK_SET) != 0) {
        report_sndfile_error(rec);
        return false;
    }
    return true;
}

bool decode_recording(recording& rec, int channel, decoder& d, block_callback on_block, void* context,
                      const std::function<void(const float*, std::size_t)>& each) {
    const auto channels = static_cast<std::size_t>(rec.info.channels);
    block_buffers buffers(rec);
    const auto read = [&](sample_block& block) {
        const sf_count_t frames = read_block(rec, buffers.floats, buffers.shorts);
        const auto got = static_cast<std::size_t>(frames > 0 ? frames : 0);
        if (each && got > 0) {
            each(buffers.floats.data(), got);
        }
        block = {buffers.floats.data() + (channel - 1), got, channels};
        return frames > 0;
    };
    decode_samples(read, d, on_block, context);
    if (sf_error(rec.file) != SF_ERR_NO_ERROR) {
        report_sndfile_error(rec);
        return false;
    }
    return !each || read_blocks(rec, [&](const float* samples, std::size_t frames) {
        each(samples, frames);
        return true;
    });
}
