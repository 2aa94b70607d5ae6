// 30,000 bytes of table in flash: more than the 28,544 bytes of the application area.
const unsigned char table[30000] PROGMEM = {1};

void setup() {
  Serial.begin(9600);
}

void loop() {
  for (unsigned int i = 0; i < sizeof table; ++i) {
    Serial.write(pgm_read_byte(&table[i]));
  }
}
