#include "bootloader_elf.hpp"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "layout.h"

namespace {

constexpr unsigned AVR_MACHINE = 83;     // EM_AVR
constexpr unsigned AVR_ARCH_MASK = 0x7F; // EF_AVR_MACH
// avr-gcc's linker puts flash at 0, data memory at 0x800000, EEPROM at 0x810000 and fuses
// and lock bits above: load addresses under this one are flash.
constexpr std::uint64_t DATA_SPACE = 0x800000;
// Boot section starts of the ATmega328P (BOOTSZ = 11, 10, 01, 00).
constexpr std::uint32_t BOOT_STARTS[] = {0x7E00, 0x7C00, 0x7800, 0x7000};

bool refuse(const std::string& path, const char* why) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), why);
    return false;
}

bool read_segments(const std::string& path, Elf* elf, bootloader_image& image) {
    GElf_Ehdr header;
    if (elf_kind(elf) != ELF_K_ELF || gelf_getehdr(elf, &header) == nullptr) {
        return refuse(path, "not an ELF file");
    }
    if (header.e_machine != AVR_MACHINE) {
        return refuse(path, "not a program for the AVR (ELF machine is not EM_AVR)");
    }
    image.chip = chip_for_arch(header.e_flags & AVR_ARCH_MASK);
    if (image.chip == nullptr) {
        return refuse(path, "not built for the ATmega328P or the ATtiny85 (ELF architecture is neither avr5 nor avr25)");
    }
    const chip_model& chip = *image.chip;
    const std::uint32_t flash_size = chip.flash_size;
    std::size_t count = 0;
    if (elf_getphdrnum(elf, &count) != 0) {
        return refuse(path, "cannot read its program headers");
    }
    std::size_t size = 0;
    const char* raw = elf_rawfile(elf, &size);
    image.flash.assign(flash_size, 0xFF);
    std::uint64_t low = flash_size;
    std::uint64_t high = 0;
    for (std::size_t i = 0; i < count; ++i) {
        GElf_Phdr segment;
        if (gelf_getphdr(elf, static_cast<int>(i), &segment) == nullptr) {
            return refuse(path, "cannot read its program headers");
        }
        if (segment.p_type != PT_LOAD || segment.p_filesz == 0 || segment.p_paddr >= DATA_SPACE) {
            continue;
        }
        if (raw == nullptr || segment.p_offset > size || segment.p_filesz > size - segment.p_offset) {
            return refuse(path, "a segment lies outside the file");
        }
        if (segment.p_paddr + segment.p_filesz > flash_size) {
            return refuse(path, chip.boot_section ? "its code reaches past the end of the ATmega328P's flash"
                                                  : "its code reaches past the end of the ATtiny85's flash");
        }
        std::memcpy(image.flash.data() + segment.p_paddr, raw + segment.p_offset, segment.p_filesz);
        // The ATtiny85's bootloader sets the first page's vector words too.
        if (!chip.boot_section && segment.p_paddr + segment.p_filesz <= chip.spm_page) {
            image.code_bytes += static_cast<std::uint32_t>(segment.p_filesz);
            continue;
        }
        low = std::min<std::uint64_t>(low, segment.p_paddr);
        high = std::max<std::uint64_t>(high, segment.p_paddr + segment.p_filesz);
        image.code_bytes += static_cast<std::uint32_t>(segment.p_filesz);
    }
    if (high == 0) {
        return refuse(path, "holds no code for flash");
    }
    if (!chip.boot_section) {
        if (low == TINY_BOOT_START) {
            image.boot_start = TINY_BOOT_START;
            return true;
        }
        char why[160];
        std::snprintf(why, sizeof why, "its code starts at 0x%04llx, not at the ATtiny85 bootloader's start 0x%04x",
                      static_cast<unsigned long long>(low), static_cast<unsigned>(TINY_BOOT_START));
        return refuse(path, why);
    }
    for (const std::uint32_t start : BOOT_STARTS) {
        if (low == start) {
            image.boot_start = start;
            return true;
        }
    }
    char why[160];
    std::snprintf(why, sizeof why,
                  "its code starts at 0x%04llx, not at a boot section start of the ATmega328P "
                  "(0x7000, 0x7800, 0x7C00 or 0x7E00)",
                  static_cast<unsigned long long>(low));
    return refuse(path, why);
}

// The value of CLOCK_SYMBOL in the file's symbol table; 0 without one.
std::uint32_t clock_of(Elf* elf) {
    for (Elf_Scn* section = elf_nextscn(elf, nullptr); section != nullptr; section = elf_nextscn(elf, section)) {
        GElf_Shdr header;
        if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_SYMTAB || header.sh_entsize == 0) {
            continue;
        }
        Elf_Data* data = elf_getdata(section, nullptr);
        const std::size_t count = header.sh_size / header.sh_entsize;
        for (std::size_t i = 0; data != nullptr && i < count; ++i) {
            GElf_Sym symbol;
            if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr) {
                break;
            }
            const char* name = elf_strptr(elf, header.sh_link, symbol.st_name);
            if (name != nullptr && std::strcmp(name, CLOCK_SYMBOL) == 0 && symbol.st_value <= 0xFFFFFFFFU) {
                return static_cast<std::uint32_t>(symbol.st_value);
            }
        }
    }
    return 0;
}

} // namespace

bool read_bootloader(const std::string& path, bootloader_image& image) {
    if (elf_version(EV_CURRENT) == EV_NONE) {
        return refuse(path, "libelf is out of date");
    }
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return refuse(path, std::strerror(errno));
    }
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    bool ok = false;
    if (elf == nullptr) {
        refuse(path, elf_errmsg(-1));
    } else {
        ok = read_segments(path, elf, image);
        image.clock = ok ? clock_of(elf) : 0;
        elf_end(elf);
    }
    close(fd);
    return ok;
}
