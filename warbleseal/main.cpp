// warbleseal: seals an Intel HEX firmware file. It reads the file with pagewarble's
// reader, puts the seal (a marker and the CRC-32C of the whole frame) in the last bytes of
// the frame's last page, and writes every byte of the sealed frame's pages as Intel HEX,
// so that pagewarble cuts exactly the sealed frame from it and the board can check the
// whole image and start it after one play.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <CLI/CLI.hpp>

#include "flash_frame.hpp"
#include "intel_hex.hpp"
#include "platform_io.hpp"
#include "seal.hpp"

namespace {

constexpr int EXIT_REFUSED = 1;
constexpr std::uint32_t RECORD_BYTES = 16;
const std::string STANDARD_STREAM = "-";

// The frame pagewarble cuts from the memory image: whole pages from image_low's to
// image_high's.
struct frame_range {
    std::uint32_t start;
    std::uint32_t end; // one past the last page
    std::uint16_t pages() const { return static_cast<std::uint16_t>((end - start) / PAGE_SIZE); }
    const std::uint8_t* seal() const { return flash_image + end - SEAL_SIZE; }
    std::uint32_t crc() const { return seal_crc(static_cast<std::uint16_t>(start), pages(), flash_image + start); }
};

frame_range range_of_image() {
    return {image_low & ~(PAGE_SIZE - 1), (image_high / PAGE_SIZE + 1) * PAGE_SIZE};
}

// Reads the HEX file ("-": standard input) into the memory image. False after the
// reader's message or one of ours.
bool read_input(const std::string& path, const std::string& name) {
    std::FILE* file = path == STANDARD_STREAM ? stdin : std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        std::perror(path.c_str());
        return false;
    }
    const bool read = image_from_hex_stream(file, name.c_str());
    if (file != stdin) {
        std::fclose(file);
    }
    if (read && image_low > image_high) {
        std::fprintf(stderr, "%s: no data to seal\n", name.c_str());
        return false;
    }
    return read;
}

// Every byte of the frame's pages, zero fill included, in records of RECORD_BYTES, then
// the end record. The frame ends below APPLICATION_END, so no extended address is needed.
bool write_records(std::FILE* file, const frame_range& frame) {
    for (std::uint32_t address = frame.start; address < frame.end; address += RECORD_BYTES) {
        write_hex_data_record(file, address, flash_image + address, RECORD_BYTES);
    }
    std::fputs(HEX_END_OF_FILE, file);
    return std::ferror(file) == 0;
}

// Writes the records to a stream that is not a regular file (standard output, a device,
// a pipe), where nothing can be renamed or removed.
bool write_stream(std::FILE* file, const char* name, const frame_range& frame) {
    bool written = write_records(file, frame) && std::fflush(file) == 0;
    int error = errno;
    if (file != stdout && std::fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        std::fprintf(stderr, "%s: %s\n", name, std::strerror(error));
    }
    return written;
}

// Writes the sealed HEX to `path` ("-": standard output). A regular file is written
// beside it under a temporary name and renamed over it once whole, so a failed run leaves
// no half-written file and an existing one unchanged; a link is followed, so the file it
// names is replaced and the link kept.
bool write_output(const std::string& path, const frame_range& frame) {
    if (path == STANDARD_STREAM) {
        return write_stream(stdout, "standard output", frame);
    }
    std::filesystem::path target = path;
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(target, error);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) &&
        !std::filesystem::is_directory(status)) {
        std::FILE* device = std::fopen(path.c_str(), "wb");
        if (device == nullptr) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(errno));
            return false;
        }
        return write_stream(device, path.c_str(), frame);
    }
    if (std::filesystem::exists(status)) {
        const std::filesystem::path real = std::filesystem::canonical(target, error);
        if (!error) {
            target = real;
        }
    }
    std::filesystem::path temporary = target;
    temporary += ".warbleseal-tmp";
    std::FILE* file = std::fopen(temporary.string().c_str(), "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    bool written = write_records(file, frame);
    std::string why = written ? "" : std::strerror(errno);
    if (std::fclose(file) != 0 && written) {
        written = false;
        why = std::strerror(errno);
    }
    if (written) {
        std::filesystem::rename(temporary, target, error);
        if (error) {
            written = false;
            why = error.message();
        }
    }
    if (!written) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        std::fprintf(stderr, "%s: %s\n", path.c_str(), why.c_str());
    }
    return written;
}

// Seals the image read from `in` and writes it to `out`; returns the exit status.
int seal_file(const std::string& in, const std::string& out) {
    const std::string in_name = in == STANDARD_STREAM ? "standard input" : in;
    if (!read_input(in, in_name)) {
        return EXIT_REFUSED;
    }
    const std::uint32_t data_end = image_high;
    const seal_result result = seal_image();
    const frame_range frame = range_of_image();
    // A file sealed already may still reach past the application area, where the board
    // refuses the frame: it is too big as well.
    if (result == seal_result::too_big || frame.end > APPLICATION_END) {
        std::fprintf(stderr,
                     "%s: too big to seal: its data reaches 0x%04x; the seal's %u bytes must end by the application "
                     "area's end 0x%04x, so the data must end below 0x%04x\n",
                     in_name.c_str(), data_end, SEAL_SIZE, APPLICATION_END, APPLICATION_END - SEAL_SIZE);
        return EXIT_REFUSED;
    }
    if (result == seal_result::damaged_seal) {
        std::fprintf(stderr,
                     "%s: carries a seal whose CRC is wrong (0x%08x; the frame's is 0x%08x): it was changed after it "
                     "was sealed; seal the original file again\n",
                     in_name.c_str(), seal_crc_carried(frame.seal()), frame.crc());
        return EXIT_REFUSED;
    }
    if (!write_output(out, frame)) {
        return EXIT_REFUSED;
    }
    // With the HEX on standard output, the line goes to standard error.
    std::FILE* lines = out == STANDARD_STREAM ? stderr : stdout;
    std::fprintf(lines, "%s: 0x%04x to 0x%04x, %u page%s, CRC-32C 0x%08x at 0x%04x; written to %s\n",
                 result == seal_result::sealed ? "sealed" : "already sealed", frame.start, frame.end,
                 static_cast<unsigned>(frame.pages()), frame.pages() == 1 ? "" : "s", seal_crc_carried(frame.seal()),
                 frame.end - (SEAL_SIZE - SEAL_MARKER_SIZE), out == STANDARD_STREAM ? "standard output" : out.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    ignore_broken_pipe();
    CLI::App app{"Seals an Intel HEX firmware file: the seal (a marker and the CRC-32C of the whole frame) goes in "
                 "the last bytes of the frame's last page, so the board checks the whole image and starts it after "
                 "one play."};
    app.set_version_flag("--version", "warbleseal " WARBLESEAL_VERSION);
    std::string in;
    std::string out;
    app.add_option("IN", in, "The Intel HEX file to seal, or - for standard input")->required();
    app.add_option("OUT", out, "The sealed Intel HEX file to write, or - for standard output")->required();
    app.footer("Sealing a sealed file writes the same file again. Exit status: 0 when the sealed file was written, 1 "
               "when it was not.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : EXIT_REFUSED;
    }
    return seal_file(in, out);
}
