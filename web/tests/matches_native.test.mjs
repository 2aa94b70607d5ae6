// The WebAssembly build against the native programs: for the same input and rate, the
// waveform and the WAV file are the same bytes, and the messages the same text.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { before, test } from 'node:test';

import { HEX_FILES, RATES, SITE_DIR, randomBytes, runNative, scratchDir } from './support.mjs';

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
