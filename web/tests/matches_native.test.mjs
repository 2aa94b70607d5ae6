// The WebAssembly build against the native programs: for the same input and rate, the
// waveform and the WAV file are the same bytes, and the messages the same text.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { before, test } from 'node:test';

import { HEX_FILES, RATES, SITE_DIR, hexRecord, randomBytes, runNative, scratchDir } from './support.mjs';

const require = createRequire(import.meta.url);
let warble;
const dir = scratchDir();

before(async () => {
  const createWarble = require(path.join(SITE_DIR, 'warble-core.js'));
  // Given the bytes, the loader skips fetch(), which Node's cannot do for a file path.
  warble = await createWarble({ wasmBinary: readFileSync(path.join(SITE_DIR, 'warble-core.wasm')) });
});

// The waveform in parts of `bytesPerPart` payload bytes, joined.
function streamed(payload, bytesPerPart) {
  const signal = warble.signal(payload, bytesPerPart);
  const parts = [];
  for (let part = signal.next(); part !== null; part = signal.next()) parts.push(part);
  signal.free();
  const joined = Buffer.concat(parts);
  assert.equal(joined.length, signal.length);
  return joined;
}

function assertSameSignal(payload, rate, program, nativeWav) {
  assert.deepEqual(Buffer.from(warble.wavFile(payload, rate, program)), nativeWav);
  const samples = nativeWav.subarray(44);
  assert.deepEqual(Buffer.from(warble.waveform(payload, rate, program)), samples);
  assert.deepEqual(streamed(payload, 7), samples);
  assert.equal(warble.waveformLength(payload), samples.length);
}

for (const file of HEX_FILES) {
  const name = path.basename(file);
  test(`Intel HEX ${name}: frame, messages and WAV as pagewarble`, () => {
    const text = readFileSync(file);
    writeFileSync(path.join(dir, name), text);
    for (const rate of RATES) {
      const native = runNative('pagewarble', ['-s', String(rate), name, `${name}.wav`], dir);
      if (native.status !== 0) {
        assert.throws(() => warble.frameFromHex(text.toString('latin1'), name), { message: native.stderr });
        continue;
      }
      const { frame, output } = warble.readHex(text, name);
      assert.equal(output, native.stdout);
      // The header as the page reads it: the range pagewarble prints, and the frame's length.
      const header = warble.frameHeader(frame);
      const [, low, high] = /^low = 0x([0-9a-f]+) high = 0x([0-9a-f]+) /.exec(native.stdout)
        .map((digits) => Number.parseInt(digits, 16));
      assert.deepEqual(header, { start: low, pages: (high - low) / warble.protocol.pageSize });
      assert.equal(frame.length, warble.protocol.frameHeaderSize + header.pages * (warble.protocol.pageSize + 1));
      assertSameSignal(frame, rate, 'pagewarble', readFileSync(path.join(dir, `${name}.wav`)));
    }
  });
}

// The seal's CRC-32C (reflected 0x82F63B78) of a whole frame as sent, computed here on
// its own: over the header's address and page count, then every page byte before the
// CRC's four bytes at the end of the last page.
function frameSealCrc(frame, pageSize, headerSize) {
  let crc = 0xffffffff;
  const add = (byte) => {
    crc ^= byte;
    for (let bit = 0; bit < 8; ++bit) crc = (crc >>> 1) ^ (crc & 1 ? 0x82f63b78 : 0);
  };
  frame.subarray(1, headerSize).forEach(add);
  const pages = (frame.length - headerSize) / (pageSize + 1);
  for (let page = 0; page < pages; ++page) {
    const at = headerSize + page * (pageSize + 1);
    frame.subarray(at, at + pageSize - (page === pages - 1 ? 4 : 0)).forEach(add);
  }
  return (crc ^ 0xffffffff) >>> 0;
}

test('sealed frames: the samples of pagewarble sending the sealed HEX file, the CRC right', () => {
  const { pageSize, frameHeaderSize, applicationEnd } = warble.protocol;
  const END = `${hexRecord(0, [], 1)}\n`;
  const fill = (address, count) => `${hexRecord(address, Array.from({ length: count }, (_, i) => (i * 37 + 11) & 0xff))}\n`;
  writeFileSync(path.join(dir, 'blink.hex'), readFileSync(HEX_FILES[0]));
  writeFileSync(path.join(dir, 'seal-bytes.hex'), fill(0, 16) + fill(0xf8, 8) + END); // no room in its last page
  writeFileSync(path.join(dir, 'full.hex'), fill(applicationEnd - 8, 8) + END); // no room before the end
  const sealed = (name) => {
    const run = runNative('warbleseal', [name, `sealed-${name}`], dir);
    assert.equal(run.status, 0, run.stderr);
    return `sealed-${name}`;
  };
  sealed('blink.hex');
  // A data byte of the sealed file changed, with its line's checksum made right again.
  const damaged = readFileSync(path.join(dir, 'sealed-blink.hex'), 'latin1').split('\n');
  damaged[0] = hexRecord(0, [0x5a, ...Buffer.from(damaged[0].slice(11, -2), 'hex').subarray(1)]);
  writeFileSync(path.join(dir, 'damaged.hex'), damaged.join('\n'));
  // name, the seal the page's reader reports, the file pagewarble sends for the same frame, the pages
  for (const [name, seal, reference, pages] of [
    ['blink.hex', 'sealed', sealed('blink.hex'), 2],
    ['seal-bytes.hex', 'sealed', sealed('seal-bytes.hex'), 3],
    ['sealed-blink.hex', 'already sealed', 'sealed-blink.hex', 2],
    ['damaged.hex', 'damaged seal', 'damaged.hex', 2],
    ['full.hex', 'no room', 'full.hex', 1],
  ]) {
    const read = warble.readHex(readFileSync(path.join(dir, name)), name, { seal: true });
    assert.equal(read.seal, seal, name);
    assert.equal(warble.frameHeader(read.frame).pages, pages, name);
    const native = runNative('pagewarble', ['-s', '8000', reference, 'sealed.wav'], dir);
    assert.equal(native.status, 0, native.stderr);
    assert.equal(read.output, native.stdout, name);
    assert.ok(Buffer.from(warble.wavFile(read.frame, 8000, 'pagewarble')).equals(readFileSync(path.join(dir, 'sealed.wav'))), name);
    const last = read.frame.subarray(-1 - 8, -1);
    const carried = Buffer.from(last).readUInt32LE(4);
    const marked = Buffer.from(last.subarray(0, 4)).equals(Buffer.from([0x53, 0xea, 0x1e, 0xd5]));
    assert.equal(marked, seal !== 'no room', name);
    if (marked) assert.equal(carried === frameSealCrc(read.frame, pageSize, frameHeaderSize), seal !== 'damaged seal', name);
    // Unsealed, as pagewarble reads the file itself.
    assert.equal(warble.readHex(readFileSync(path.join(dir, name)), name).seal,
      { sealed: 'unsealed', 'no room': 'unsealed' }[seal] ?? seal, name);
  }
});

test('frame header: only bytes that begin with the frame mark, as many as a header has', () => {
  assert.deepEqual(warble.frameHeader([0x24, 0x12, 0x80, 0x01, 0x02, 0xAA]), { start: 0x1280, pages: 0x0102 });
  assert.deepEqual(warble.frameHeader([0x24, 0xFF, 0x80, 0xFF, 0xFF]), { start: 0xFF80, pages: 0xFFFF });
  assert.equal(warble.frameHeader([0x23, 0x00, 0x00, 0x00, 0x01]), null);
  assert.equal(warble.frameHeader([0x24, 0x00, 0x00, 0x00]), null);
});

test('Intel HEX without data: pagewarble\'s message', () => {
  // Only the end record, and a file of no bytes at all (an empty memory stream).
  for (const [name, text] of [['empty.hex', ':00000001FF\r\n'], ['nothing.hex', '']]) {
    writeFileSync(path.join(dir, name), text);
    const native = runNative('pagewarble', [name, 'empty.wav'], dir);
    assert.equal(native.status, 1);
    assert.throws(() => warble.frameFromHex(text, name), { message: native.stderr });
  }
});

for (const count of [0, 1, 1000, 65537]) {
  test(`raw payload of ${count} bytes: WAV as bytewarble`, () => {
    const payload = randomBytes(count, count + 1);
    writeFileSync(path.join(dir, 'payload.bin'), payload);
    for (const rate of RATES) {
      const native = runNative('bytewarble', ['-s', String(rate), 'payload.bin', 'payload.wav'], dir);
      assert.equal(native.status, 0, native.stderr);
      assertSameSignal(payload, rate, 'bytewarble', readFileSync(path.join(dir, 'payload.wav')));
    }
  });
}

test('sample rates: the same limits and messages as the -s option', () => {
  for (const program of ['pagewarble', 'bytewarble']) {
    for (const text of ['7999', '8000', '44100', '44101', '12abc', '8000xyz', '-5', 'abc', ' +41667']) {
      const native = runNative(program, ['-s', text, 'missing.hex', 'out.wav'], dir);
      if (native.stderr.includes('invalid value of samples')) {
        assert.throws(() => warble.sampleRate(text, program), { message: native.stderr });
      } else {
        assert.equal(warble.sampleRate(text, program), Number.parseInt(text, 10));
      }
    }
  }
});

test('zero stream in parts: the samples of bytewarble -c', () => {
  const native = runNative('bytewarble', ['-c', '-s', '8000', 'unused', 'zero.wav'], dir);
  assert.equal(native.status, 0, native.stderr);
  const wav = readFileSync(path.join(dir, 'zero.wav'));
  const signal = warble.signal(new Uint8Array(10000000), 500);
  let at = 44;
  for (let part = signal.next(); part !== null; part = signal.next()) {
    assert.ok(wav.subarray(at, at + part.length).equals(part), `part at sample ${at - 44}`);
    at += part.length;
  }
  signal.free();
  assert.equal(at, wav.length);
});
