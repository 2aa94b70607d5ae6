/* Where the ATtiny85's bootloader keeps what, and what it tells an attached simulator.
 *
 * Flash is 8 KiB in 64-byte pages; the chip has no boot section, no boot reset fuse and
 * no vector relocation: every reset and every interrupt goes through the vector table in
 * the first page. So the bootloader keeps two words of that page as its own: the reset
 * vector (word 0) and the analog comparator's vector (word 7) jump into the bootloader.
 * The application's own two words are kept in the trampoline page just below the
 * bootloader, moved so that they jump where they jumped from the first page; the
 * bootloader starts the application there, and passes the comparator's interrupt on
 * there while the application runs.
 *
 *   0x0000 .. APP_END - 1        the application's pages (frames' pages lie here)
 *   RECORD_ADDRESS (64 bytes)    the record of whether the application is verified
 *   TRAMPOLINE_ADDRESS (64)      the application's reset and comparator words
 *   BOOT_START .. 0x1FFF         the bootloader
 *
 * Plain C, included by the bootloader (avr-gcc) and by devicesim and the tests (host
 * compiler).
 */
#ifndef ATTINY85_LAYOUT_H
#define ATTINY85_LAYOUT_H

#include <stdint.h>

#define TINY_FLASH_SIZE 0x2000u
#define TINY_SPM_PAGE 64u
#define TINY_EEPROM_SIZE 512u

/* The bootloader's first address: the linker refuses a larger bootloader. */
#define TINY_BOOT_START 0x0C80u
/* A frame's 128-byte pages must end here; the two 64-byte pages after it are the
 * bootloader's own data. */
#define TINY_APP_END (TINY_BOOT_START - 128u)
#define TINY_RECORD_ADDRESS TINY_APP_END
#define TINY_TRAMPOLINE_ADDRESS (TINY_APP_END + TINY_SPM_PAGE)

/* The vector words of the first page that the bootloader keeps. */
#define TINY_RESET_WORD 0u
#define TINY_COMPARATOR_WORD 7u

/* Whether a frame's first page (`page`, as sent) can run from the trampoline: neither its
 * reset word nor its comparator word is the first of a two-word instruction (LDS, STS) or
 * a conditional branch, which would land elsewhere from there. The bootloader decides it
 * in bootloader.c; the host's models of it (unwarble --device, the benchmark) call this. */
static inline int tiny_first_page_movable(const uint8_t* page) {
    const unsigned words[2] = {TINY_RESET_WORD, TINY_COMPARATOR_WORD};
    for (unsigned i = 0; i < 2; ++i) {
        const unsigned w = (unsigned)page[2 * words[i]] | (unsigned)page[2 * words[i] + 1] << 8;
        if ((w & 0xFC0Fu) == 0x9000u || (w & 0xF800u) == 0xF000u) {
            return 0;
        }
    }
    return 1;
}

/* The trampoline page's words: the application's reset word moved there, then a jump
 * back to its word 1 (for a first word that does not jump); the same for its comparator
 * vector and word 8; then both words as the frame carried them, which the bootloader
 * compares and checks in place of the first page's own. */
#define TRAMPOLINE_RESET 0u
#define TRAMPOLINE_COMPARATOR 2u
#define TRAMPOLINE_SENT_RESET 4u
#define TRAMPOLINE_SENT_COMPARATOR 5u

/* Data-space addresses (I/O address + 0x20) of the registers the bootloader reports
 * through: GPIOR1 the page, then GPIOR0 the event (protocol.h's status_code), as on the
 * ATmega328P; GPIOR2 holds the reset cause for the application (MCUSR's flags). */
#define TINY_STATUS_CODE_ADDRESS 0x31u /* GPIOR0 */
#define TINY_STATUS_PAGE_ADDRESS 0x32u /* GPIOR1 */
#define TINY_RESET_CAUSE_ADDRESS 0x33u /* GPIOR2 */

/* The LED: PB4 (pin 3). The audio input takes PB0 (AIN0, pin 5) and PB1 (AIN1, the
 * bias, pin 6); PB5 is the reset pin. */
#define TINY_LED_BIT 4

#endif
