/* The example application: the LED of Arduino Uno and Nano boards (PB5) toggles every
 * 500 ms, so it blinks once a second. */
#include <avr/io.h>
#include <util/delay.h>

int main(void) {
    DDRB = _BV(DDB5);
    for (;;) {
        _delay_ms(500);
        PINB = _BV(PINB5); /* writing a 1 to PINx toggles the pin */
    }
}
