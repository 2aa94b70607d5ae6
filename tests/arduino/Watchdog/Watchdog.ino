// The watchdog on with a 250 ms timeout, reset in every round of the loop; the LED at
// 2.5 Hz. "setup" on the serial port once: a second one means the watchdog reset the
// chip.
#include <avr/wdt.h>

void setup() {
  pinMode(LED_BUILTIN, OUTPUT);
  Serial.begin(9600);
  Serial.println("setup");
  wdt_enable(WDTO_250MS);
}

void loop() {
  digitalWrite(LED_BUILTIN, HIGH);
  delay(200);
  wdt_reset();
  digitalWrite(LED_BUILTIN, LOW);
  delay(200);
  wdt_reset();
}
