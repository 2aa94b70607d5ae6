// Files and paths for the tests: reading a file whole, scratch folders, and paths and
// text as the programs of this platform see them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// `count` bytes from the generator seeded with `seed`: the same bytes on every run.
std::string random_bytes(std::uint32_t seed, std::size_t count);

// Whether `text` contains `part`.
bool contains(const std::string& text, const std::string& part);

// The whole file, or nothing when it cannot be read.
std::vector<std::uint8_t> read_file(const std::string& path);

// `path` as this platform's programs name it: under Windows an absolute Unix path of the
// build tree becomes its Z: drive path (how Wine shows the Unix file system).
std::string native_path(const std::string& path);

// Text as a program on this platform prints it: Windows' console text mode turns every
// "\n" into "\r\n" on stdout and stderr.
std::string native_text(const std::string& text);

// A fresh folder under the system's temporary folder, removed with its contents.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes `content` to the named file in the folder and returns its path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};
