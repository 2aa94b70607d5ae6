// Eight conversions of A0 by analogRead(), their values on the serial port, then the LED
// at 1 Hz. A conversion that never ended would stop the sketch before the LED.
void setup() {
  pinMode(LED_BUILTIN, OUTPUT);
  Serial.begin(9600);
  Serial.print("A0:");
  for (int i = 0; i < 8; ++i) {
    Serial.print(' ');
    Serial.print(analogRead(A0));
  }
  Serial.println();
}

void loop() {
  digitalWrite(LED_BUILTIN, HIGH);
  delay(500);
  digitalWrite(LED_BUILTIN, LOW);
  delay(500);
}
