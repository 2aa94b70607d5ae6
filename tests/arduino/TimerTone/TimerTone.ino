// Timer1 in CTC mode interrupts 8 times a second and toggles the LED (4 Hz), while tone()
// plays 440 Hz on pin 8 with Timer2. Only the bits this sketch needs are set in TIMSK1,
// as many sketches and libraries do: anything else left enabled there would call a
// missing interrupt handler and restart the sketch.
ISR(TIMER1_COMPA_vect) {
  digitalWrite(LED_BUILTIN, !digitalRead(LED_BUILTIN));
}

void setup() {
  pinMode(LED_BUILTIN, OUTPUT);
  Serial.begin(9600);
  tone(8, 440);
  noInterrupts();
  TCCR1A = 0;
  TCCR1B = _BV(WGM12) | _BV(CS12); // CTC, clock / 256
  TCNT1 = 0;
  OCR1A = F_CPU / 256 / 8 - 1;
  TIMSK1 |= _BV(OCIE1A);
  interrupts();
  Serial.println("timer1 and tone started");
}

void loop() {
}
