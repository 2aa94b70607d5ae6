/* What the bootloader tells an attached simulator or debugger about its progress.
 *
 * The ATmega328P's general purpose I/O registers are free for this: the bootloader
 * writes the page concerned to GPIOR1 first, then an event code (protocol.h's
 * status_code) to GPIOR0. A board ignores both; devicesim watches the write to GPIOR0
 * and reads GPIOR1 with it.
 * Plain C, included by the bootloader (avr-gcc), and by devicesim and the tests (host
 * compiler).
 */
#ifndef STATUS_PORT_H
#define STATUS_PORT_H

#include "protocol.h"

/* Data-space addresses of the two registers (I/O address + 0x20). */
#define STATUS_CODE_ADDRESS 0x3E /* GPIOR0 */
#define STATUS_PAGE_ADDRESS 0x4A /* GPIOR1 */

/* The application's part of flash ends here: 0x0000 to 0x6F7F. The page after it, up to
 * the boot section, holds the bootloader's record of whether the application is
 * verified (protocol.h's BOOT_STATE_ADDRESS, verified_start.h); the EEPROM is all the
 * application's. The bootloader refuses frames reaching past APP_END; the receiver's
 * tests take the same limit. */
#define APP_END APPLICATION_END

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
#define FLASHES_FAIL_SEAL 8

#endif
