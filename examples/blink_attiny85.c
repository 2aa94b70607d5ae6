/* The example application for the ATtiny85: the LED on PB4 (pin 3), the pin the
 * bootloader's LED uses too, toggles every 500 ms, so it blinks once a second. PB0 and
 * PB1 carry the audio input and its bias, PB5 is the reset pin. */
#include <avr/io.h>
#include <util/delay.h>

int main(void) {
    DDRB = _BV(DDB4);
    for (;;) {
        _delay_ms(500);
        PINB = _BV(PINB4); /* writing a 1 to PINx toggles the pin */
    }
}
