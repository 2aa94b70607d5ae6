// Eight conversions of A0 by analogRead(), their values on the serial port, then the LED
// at 1 Hz. A conversion that never ended would stop the sketch before the LED.

// The analog comparator, its pins' digital input buffers and the interrupt vectors' place
// as the sketch found them, read before the core's init() (a global object is made before
// main runs): after a reset ACSR, DIDR1 and MCUCR are 0. ACSR's output bit ACO follows
// the line, and its flag ACI is set by the line's last crossings, after the hand-over as
// after a reset: both are left out.
struct start_state {
  unsigned char acsr = ACSR & ~(_BV(ACO) | _BV(ACI));
  unsigned char didr1 = DIDR1;
  unsigned char mcucr = MCUCR;
} at_start;

void setup() {
  pinMode(LED_BUILTIN, OUTPUT);
  Serial.begin(9600);
  Serial.print("at start: ACSR ");
  Serial.print(at_start.acsr);
  Serial.print(" DIDR1 ");
  Serial.print(at_start.didr1);
  Serial.print(" MCUCR ");
  Serial.println(at_start.mcucr);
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
