/* An ATtiny85 application that takes the analog comparator's interrupt, whose vector the
 * bootloader shares: every toggle of the comparator's output (the audio input, PB0
 * against PB1) toggles PB3 (pin 2), and the LED on PB4 blinks once a second. */
#include <avr/interrupt.h>
#include <avr/io.h>
#include <util/delay.h>

ISR(ANA_COMP_vect) {
    PINB = _BV(PINB3); /* writing a 1 to PINx toggles the pin */
}

int main(void) {
    DDRB = _BV(DDB3) | _BV(DDB4);
    DIDR0 = _BV(AIN1D) | _BV(AIN0D);
    ACSR = _BV(ACI);
    ACSR = _BV(ACIE); /* an interrupt on every toggle */
    sei();
    for (;;) {
        _delay_ms(500);
        PINB = _BV(PINB4);
    }
}
