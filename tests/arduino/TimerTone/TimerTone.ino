// Timer1 in CTC mode interrupts 8 times a second and toggles the LED (4 Hz), while tone()
// plays 440 Hz on pin 8 with Timer2. Only the bits this sketch needs are set in TIMSK1,
// as many sketches and libraries do: anything else left enabled there would call a
// missing interrupt handler and restart the sketch.

// Timer1 as the sketch found it, read before the core's init() sets it up (a global
// object is made before main runs): after a reset its counter, capture register and
// interrupt mask are 0.
struct timer1_state {
  unsigned int count = TCNT1;
  unsigned int capture = ICR1;
  unsigned char mask = TIMSK1;
} at_start;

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
  Serial.print("timer1 at start: ");
  Serial.print(at_start.count);
  Serial.print(' ');
  Serial.print(at_start.capture);
  Serial.print(' ');
  Serial.println(at_start.mask);
  Serial.println("timer1 and tone started");
}

void loop() {
}
