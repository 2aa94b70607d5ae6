/* An application that turns the watchdog on and then hangs: the watchdog resets the chip
 * every 250 ms or so, and the bootloader starts it again 3 s later. The tests use it to
 * show that such an application can still be replaced over the audio line.
 */
#include <avr/io.h>
#include <avr/wdt.h>

int main(void) {
    wdt_enable(WDTO_250MS);
    for (;;) {
    }
}
