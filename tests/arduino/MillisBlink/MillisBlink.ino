// The LED changes every 100 ms by millis() (Timer0's overflow interrupt): 5 Hz.
unsigned long last = 0;

void setup() {
  pinMode(LED_BUILTIN, OUTPUT);
}

void loop() {
  const unsigned long now = millis();
  if (now - last >= 100) {
    last += 100;
    digitalWrite(LED_BUILTIN, !digitalRead(LED_BUILTIN));
  }
}
