/* What the bootloader tells an attached simulator or debugger about its progress.
 *
 * The ATmega328P's general purpose I/O registers are free for this: the bootloader
 * writes the page concerned to GPIOR1 first, then an event code to GPIOR0. A board
 * ignores both; devicesim watches the write to GPIOR0 and reads GPIOR1 with it.
 * Plain C, included by the bootloader (avr-gcc), and by devicesim and the tests (host
 * compiler).
 */
#ifndef STATUS_PORT_H
#define STATUS_PORT_H

/* Data-space addresses of the two registers (I/O address + 0x20). */
#define STATUS_CODE_ADDRESS 0x3E /* GPIOR0 */
#define STATUS_PAGE_ADDRESS 0x4A /* GPIOR1 */

enum status_code {
    STATUS_LISTENING = 0x01,     /* waiting for a signal */
    STATUS_FRAME_START = 0x02,   /* header accepted; GPIOR1: page count (low byte) */
    STATUS_PAGE_WRITTEN = 0x03,  /* a page written and read back; GPIOR1: its index in the frame */
    STATUS_FRAME_DONE = 0x04,    /* every page written and checked, application marked whole */
    STATUS_APP_START = 0x05,     /* about to jump to the application at 0x0000 */
    STATUS_FAIL_CHECK = 0x11,    /* a page's check byte was wrong; GPIOR1: its index */
    STATUS_FAIL_NOT_A_BIT = 0x12,/* a run that is no bit; GPIOR1: index of the page it fell in */
    STATUS_FAIL_LOST = 0x13,     /* the signal stopped before the frame's end; GPIOR1: page */
    STATUS_FAIL_NOT_FRAME = 0x14,/* the payload does not start with a frame header */
    STATUS_FAIL_RANGE = 0x15,    /* the frame reaches outside the application area */
    STATUS_FAIL_WRITE = 0x16     /* a page read back differs from what was sent; GPIOR1: its index */
};

/* EEPROM byte that says the application in flash is whole: APP_WHOLE_MARK there means
 * the last transfer ended with every page written and checked; anything else means it
 * did not (or nothing was ever sent). Cleared before the first page of a frame is
 * written, set after the last one is checked. */
#define APP_WHOLE_ADDRESS 0x3FF
#define APP_WHOLE_MARK 0x5A

/* The application's part of flash ends here: 0x0000 to 0x6FFF, the Read-While-Write
 * section. The bootloader refuses frames reaching past it; the receiver's tests take
 * the same limit. */
#define APP_END 0x7000U

/* The reset cause that the bootloader hands on: the application reads GPIOR2 (data
 * address 0x4B) before it writes it, and finds there the MCU status register's flags as
 * the reset left them (PORF 0x01, EXTRF 0x02, BORF 0x04, WDRF 0x08). The bootloader has
 * cleared MCUSR itself, as it must to turn the watchdog off. */
#define RESET_CAUSE_ADDRESS 0x4B /* GPIOR2 */

/* Failure patterns on the LED (PB5): each failure shows as this many short flashes, then
 * a pause. They follow the order of the STATUS_FAIL_ codes, from which the bootloader
 * counts them. */
#define FLASHES_FAIL_CHECK 2
#define FLASHES_FAIL_NOT_A_BIT 3
#define FLASHES_FAIL_LOST 4
#define FLASHES_FAIL_NOT_FRAME 5
#define FLASHES_FAIL_RANGE 6
#define FLASHES_FAIL_WRITE 7

#endif
