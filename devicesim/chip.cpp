#include "chip.hpp"

#include "layout.h"
#include "status_port.h"

namespace {

const chip_model ATMEGA328P{
    "ATmega328P", "atmega328p", 5,   0x8000, PAGE_SIZE, 1024,  true, true, APP_END, BOOT_STATE_ADDRESS, 0,
    STATUS_CODE_ADDRESS, STATUS_PAGE_ADDRESS, RESET_CAUSE_ADDRESS, 0x60, 'B', 5, "BCD", true, 4.5e-3};

const chip_model ATTINY85{"ATtiny85",
                          "attiny85",
                          25,
                          TINY_FLASH_SIZE,
                          TINY_SPM_PAGE,
                          TINY_EEPROM_SIZE,
                          false,
                          false,
                          TINY_APP_END,
                          TINY_RECORD_ADDRESS,
                          TINY_TRAMPOLINE_ADDRESS,
                          TINY_STATUS_CODE_ADDRESS,
                          TINY_STATUS_PAGE_ADDRESS,
                          TINY_RESET_CAUSE_ADDRESS,
                          0x41,
                          'B',
                          TINY_LED_BIT,
                          "B",
                          false,
                          4.5e-3};

} // namespace

const chip_model& atmega328p() {
    return ATMEGA328P;
}

const chip_model& attiny85() {
    return ATTINY85;
}

const chip_model* chip_for_arch(unsigned arch) {
    for (const chip_model* chip : {&ATMEGA328P, &ATTINY85}) {
        if (chip->elf_arch == arch) {
            return chip;
        }
    }
    return nullptr;
}

std::vector<std::uint8_t> application_view(const chip_model& chip, const std::vector<std::uint8_t>& flash) {
    std::vector<std::uint8_t> view = flash;
    if (chip.trampoline_address == 0) {
        return view;
    }
    const std::uint8_t* kept = flash.data() + chip.trampoline_address;
    bool erased = true;
    for (std::uint32_t i = 0; i < chip.spm_page; ++i) {
        erased = erased && kept[i] == 0xFF;
    }
    if (!erased) {
        for (unsigned i = 0; i < 2; ++i) {
            view[2 * TINY_RESET_WORD + i] = kept[2 * TRAMPOLINE_SENT_RESET + i];
            view[2 * TINY_COMPARATOR_WORD + i] = kept[2 * TRAMPOLINE_SENT_COMPARATOR + i];
        }
    }
    return view;
}
