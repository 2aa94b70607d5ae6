// Shared by the web tests: where things are, and the native programs run as a user would.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after } from 'node:test';

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the web tests through ctest --preset web`);
  return value;
}

export const SITE_DIR = required('WARBLE_SITE_DIR');
export const SOURCE_DIR = required('WARBLE_SOURCE_DIR');
export const ARTIFACT_DIR = required('WARBLE_ARTIFACT_DIR');
const NATIVE_DIR = required('WARBLE_NATIVE_DIR');

export const RATES = [8000, 41667, 44100];

// Runs pagewarble, bytewarble or warbleseal of the native build, named as a user types it.
export function runNative(program, args, cwd) {
  const file = path.join(NATIVE_DIR, program, program);
  if (!existsSync(file)) throw new Error(`${file} is missing: build the release preset first`);
  const run = spawnSync(file, args, { cwd, argv0: program, encoding: 'buffer', maxBuffer: 1 << 20 });
  return { status: run.status, stdout: run.stdout.toString(), stderr: run.stderr.toString() };
}

// A fresh folder, removed when the test file ends.
export function scratchDir() {
  const dir = mkdtempSync(path.join(tmpdir(), 'warble-web-'));
  after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Deterministic pseudo-random bytes (xorshift32).
export function randomBytes(count, seed) {
  const bytes = new Uint8Array(count);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < count; ++i) {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    bytes[i] = x & 0xff;
  }
  return bytes;
}

// One Intel HEX record line, with its checksum, without its line end.
export function hexRecord(address, data, type = 0) {
  const bytes = [data.length, address >> 8, address & 0xff, type, ...data];
  const sum = bytes.reduce((total, byte) => total + byte, 0);
  return `:${[...bytes, (0x100 - (sum & 0xff)) & 0xff].map((byte) => byte.toString(16).padStart(2, '0')).join('')}`
    .toUpperCase();
}

// The bundled example and the reader's fuzz seeds: good files, bad lines, edge ranges.
export const HEX_FILES = [
  path.join(SOURCE_DIR, 'examples/blink.hex'),
  ...['bad_checksum', 'ends', 'extended', 'lf_endings', 'long_record', 'non_hex_digit',
    'zero_byte_inside_record'].map((name) =>
    path.join(SOURCE_DIR, `tests/fuzz/seeds/${name}.hex`)),
];
