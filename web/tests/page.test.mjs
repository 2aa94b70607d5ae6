// The page in Debian's Chromium, headless, served from 127.0.0.1 and driven as a user
// would: choose files, type a rate, press Play with the keyboard, download the WAV file,
// open it again with the server gone. What the page hands to the audio output is tapped
// behind its AudioWorklet and must be pagewarble's samples exactly.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { closeSync, copyFileSync, cpSync, ftruncateSync, mkdirSync, openSync, readFileSync, utimesSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import puppeteer from 'puppeteer-core';

import { ARTIFACT_DIR, HEX_FILES, SITE_DIR, SOURCE_DIR, hexRecord, randomBytes, runNative, scratchDir } from './support.mjs';

const BLINK = HEX_FILES[0];
const seed = (name) => HEX_FILES.find((file) => file.endsWith(`/${name}.hex`));
const BAD_CHECKSUM = seed('bad_checksum');
// The browser ends before the scratch folder with its profile goes (hooks run in order).
after(async () => {
  await browser?.close();
  for (const server of servers) server.kill();
});
const dir = scratchDir();
const servers = [];
let browser;
let address;
// A name that leads to 127.0.0.1 without being it: the browser treats a page from there
// as it treats one from another computer on the network, as not a secure context.
const LAN_NAME = 'warble-lan.test';
// Another such name, which the browser is told to treat as secure, as Chrome's flag
// "Insecure origins treated as secure" does for one address on a phone.
const TRUSTED_NAME = 'warble-trusted.test';

// Serves the built page (or a copy of it) with python3's http.server on a free port of 127.0.0.1.
function serve(directory = SITE_DIR) {
  const server = spawn('python3', ['-u', '-m', 'http.server', '0', '--bind', '127.0.0.1', '--directory', directory],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  servers.push(server);
  return new Promise((resolve, reject) => {
    let text = '';
    server.stdout.on('data', (chunk) => {
      text += chunk;
      const port = /port (\d+)/.exec(text);
      if (port) resolve({ server, port: Number(port[1]), address: `http://127.0.0.1:${port[1]}/` });
    });
    server.on('exit', (code) => reject(new Error(`http.server ended with status ${code}`)));
  });
}

before(async () => {
  let port;
  ({ address, port } = await serve());
  mkdirSync(ARTIFACT_DIR, { recursive: true });
  browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    userDataDir: path.join(dir, 'profile'),
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      `--host-resolver-rules=MAP ${LAN_NAME} 127.0.0.1, MAP ${TRUSTED_NAME} 127.0.0.1`,
      `--unsafely-treat-insecure-origin-as-secure=http://${TRUSTED_NAME}:${port}`],
  });
});


// Installed before the page's own scripts: records every AudioContext with the event
// being handled when it was created (the last one stays at hand as `live`), and taps what
// each AudioWorkletNode sends to the output. With `outputRate`, every context runs at that
// rate whatever is asked, as on a browser that only runs the output's own rate. The screen
// wake lock, where the browser has one, is a stub that logs requests and releases in `wake`.
function instrument(outputRate) {
  const audio = { contexts: [], tapped: [], wake: [], lock: null };
  window.testAudio = audio;
  if ('wakeLock' in navigator) {
    const stub = {
      request: async (type) => {
        const lock = { type, released: false };
        lock.release = async () => {
          if (!lock.released) audio.wake.push('release');
          lock.released = true;
        };
        audio.wake.push(`request ${type}`);
        audio.lock = lock;
        return lock;
      },
    };
    Object.defineProperty(Navigator.prototype, 'wakeLock', { configurable: true, get: () => stub });
  }
  const NativeContext = window.AudioContext;
  window.AudioContext = class extends NativeContext {
    constructor(options) {
      super(outputRate ? { sampleRate: outputRate } : options);
      const event = window.event;
      audio.contexts.push({ event: event?.type ?? null, trusted: event?.isTrusted ?? false,
        target: event?.target?.id ?? null, sampleRate: this.sampleRate });
      audio.live = this;
    }
  };
  const TAP = `registerProcessor('test-tap', class extends AudioWorkletProcessor {
    process(inputs) { if (inputs[0][0]) this.port.postMessage(inputs[0][0].slice()); return true; } });`;
  // Outside a secure context the browser has no AudioWorklet, and nothing to tap.
  if (typeof AudioWorklet === 'undefined') return;
  const tapUrl = URL.createObjectURL(new Blob([TAP], { type: 'text/javascript' }));
  const addModule = AudioWorklet.prototype.addModule;
  AudioWorklet.prototype.addModule = function (url, options) {
    return addModule.call(this, tapUrl).then(() => addModule.call(this, url, options));
  };
  const connect = AudioNode.prototype.connect;
  AudioNode.prototype.connect = function (destination, ...rest) {
    if (this instanceof AudioWorkletNode && destination instanceof AudioDestinationNode) {
      const tap = new AudioWorkletNode(this.context, 'test-tap');
      tap.port.onmessage = ({ data }) => audio.tapped.push(Array.from(data));
      connect.call(this, tap);
      connect.call(tap, destination);
    }
    return connect.call(this, destination, ...rest);
  };
}

async function openPage({ outputRate = 0, width = 1280, height = 900, mobile = false, at = address } = {}) {
  const page = await browser.newPage();
  await page.setViewport({ width, height, isMobile: mobile, hasTouch: mobile, deviceScaleFactor: 1 });
  await page.evaluateOnNewDocument(instrument, outputRate);
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(at);
  await page.waitForSelector('html[data-ready="true"]', { timeout: 30000 });
  assert.deepEqual(errors, []);
  return page;
}

const text = (page, selector) => page.$eval(selector, (element) => element.textContent);

const visible = (page, selector) => page.$eval(selector, (element) => element.checkVisibility());

// Chooses a file through the file input and waits until the page has read it.
async function chooseFile(page, file) {
  const read = await page.$eval('html', (html) => Number(html.dataset.filesRead ?? 0));
  await (await page.$('#file')).uploadFile(file);
  await page.waitForFunction((count) => Number(document.documentElement.dataset.filesRead) > count, {}, read);
}

// Chooses "Another number" for the rate and types it as a user does: selects what is
// there, deletes it, types.
async function typeRate(page, rate) {
  await page.select('#rate-choice', 'other');
  await page.click('#rate', { clickCount: 3 });
  await page.keyboard.press('Backspace');
  await page.type('#rate', rate);
}

// Opens "More choices" and ticks or unticks one of them from the keyboard.
async function setChoice(page, id, checked) {
  await page.$eval('#more', (details) => { details.open = true; });
  if (await page.$eval(`#${id}`, (box) => box.checked) !== checked) {
    await page.focus(`#${id}`);
    await page.keyboard.press('Space');
  }
}

// Presses Play from the keyboard and waits for the end of the signal, said by `sent`.
async function playToTheEnd(page, sent = /^Sent without a break\./) {
  await page.focus('#play');
  await page.keyboard.press('Space');
  await page.waitForFunction(() => document.querySelector('#stop').disabled, { timeout: 60000 });
  assert.match(await text(page, '#status'), sent,
    await page.$eval('#status', (status) => status.dataset.reason));
  assert.equal(await page.$eval('#progress', (bar) => bar.value), 100);
  assert.match(await page.$eval('#progress-text', (output) => output.value), /^(\d+:\d\d) of \1$/);
}

// The HEX file sealed as the page seals it, written by the release build's helper.
function sealedHex(file) {
  const sealed = path.join(dir, `sealed-${path.basename(file)}`);
  const run = runNative('warbleseal', [file, sealed], dir);
  assert.equal(run.status, 0, run.stderr);
  return sealed;
}

function nativeWav(file, rate) {
  const name = path.basename(file);
  const native = runNative('pagewarble', ['-s', String(rate), file, path.join(dir, `${name}.wav`)], dir);
  assert.equal(native.status, 0, native.stderr);
  return { ...native, wav: readFileSync(path.join(dir, `${name}.wav`)) };
}

// The tapped output, without the silence around the signal, as 8-bit samples.
async function tappedSamples(page) {
  const floats = (await page.evaluate(() => window.testAudio.tapped)).flat();
  const first = floats.findIndex((value) => value !== 0);
  const last = floats.findLastIndex((value) => value !== 0);
  return Buffer.from(floats.slice(first, last + 1).map((value) => Math.round(value * 128 + 128)));
}

const SIZES = [
  ['desktop', { width: 1280, height: 900 }],
  ['phone-390', { width: 390, height: 844, mobile: true }],
  ['phone-360', { width: 360, height: 640, mobile: true }],
];

test('a HEX file: the summary, pagewarble\'s range line, labelled controls, Play on the first screen, screenshots', async () => {
  const native = nativeWav(sealedHex(BLINK), 41667);
  for (const [name, size] of SIZES) {
    const page = await openPage(size);
    const unlabelled = await page.$$eval('input, select, button, progress', (elements) => elements
      .filter((element) => element.labels.length === 0 && !element.getAttribute('aria-label')
        && !(element.tagName === 'BUTTON' && element.textContent.trim()))
      .map((element) => element.id));
    assert.deepEqual(unlabelled, []);
    await chooseFile(page, BLINK);
    // pagewarble's range line, without the page count it prints for the programs' tests.
    assert.equal(await text(page, '#program-output'), native.stdout.replace(/^!2!\n/m, ''));
    assert.equal(await text(page, '#flash-range'), '0x0000 to 0x0100');
    assert.equal(await text(page, '#pages'), '2 of 128 bytes (the blocks of flash the board writes one by one)');
    assert.match(await text(page, '#seal'), /^Sealed by this page: .* starts it after one play\.$/);
    assert.equal(await text(page, '#payload-bytes'), '263 bytes (flash frame)');
    assert.equal(await text(page, '#samples'), (native.wav.length - 44).toLocaleString('en-US'));
    assert.equal(await text(page, '#brief'), 'blink.hex: firmware, 2 pages, sealed, 0.1 s.');
    assert.equal(await text(page, '#progress-text'), '0:00 of 0:00');
    assert.equal(await page.$eval('#play', (button) => button.disabled), false);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    assert.equal(overflow, false, `the page is wider than the ${name} screen`);
    // The way from the file to Play needs no scrolling: the file, the rate, what to do
    // before Play and Play itself are all on the first screen.
    const offScreen = await page.evaluate(() => {
      window.scrollTo(0, 0);
      return ['#file', '#rate-choice', '#checklist', '#play'].filter((selector) => {
        const { top, bottom } = document.querySelector(selector).getBoundingClientRect();
        return top < 0 || bottom > window.innerHeight;
      });
    });
    assert.deepEqual(offScreen, [], `below the first ${size.width}x${size.height} screen`);
    assert.match(await text(page, '#checklist'), /reset the board.*volume up.*sound effects off/s);
    // Dropping a file is for a mouse; the zero stream waits under "More choices".
    assert.equal(await visible(page, '#file-help'), !size.mobile, `the drop hint on the ${name} screen`);
    assert.equal(await visible(page, '#zero'), false, 'the zero stream shown before "More choices" is opened');
    await page.screenshot({ path: path.join(ARTIFACT_DIR, `page-${name}.png`), fullPage: true });
    await page.screenshot({ path: path.join(ARTIFACT_DIR, `page-${name}-first-screen.png`) });
    await page.close();
  }
});

test('a bad HEX file, a bad rate, the zero stream, Stop', async () => {
  const page = await openPage();
  const name = path.basename(BAD_CHECKSUM);
  const native = runNative('pagewarble', [BAD_CHECKSUM, path.join(dir, 'bad.wav')], dir);
  assert.equal(native.status, 1);
  await chooseFile(page, BAD_CHECKSUM);
  assert.equal(await text(page, '#input-error'), native.stderr, name);
  assert.equal(await page.$eval('#figures', (figures) => figures.checkVisibility()), false);
  assert.equal(await page.$eval('#play', (button) => button.disabled), true);
  assert.equal(await page.$eval('#download', (button) => button.disabled), true);

  await typeRate(page, '7999');
  const tooLow = runNative('pagewarble', ['-s', '7999', BLINK, path.join(dir, 'low.wav')], dir);
  assert.equal(await text(page, '#rate-error'), tooLow.stderr);
  await page.screenshot({ path: path.join(ARTIFACT_DIR, 'page-errors.png'), fullPage: true });
  await chooseFile(page, BLINK);
  assert.equal(await page.$eval('#play', (button) => button.disabled), true);

  await setChoice(page, 'zero', true);
  await typeRate(page, '41667');
  assert.equal(await text(page, '#rate-error'), '');
  assert.equal(await visible(page, '#rate-problem'), false);
  assert.equal(await text(page, '#samples'), '160,000,062');
  assert.match(await text(page, '#time-on-air'), /^64:00 \(3840\.0 s /);
  assert.equal(await text(page, '#brief'), 'The zero stream: 10,000,000 zero bytes, 64:00 min.');
  assert.deepEqual(await page.evaluate(() => window.testAudio.contexts), [], 'no AudioContext before Play');

  // The zero stream plays for an hour: Stop ends it and gives the choice back.
  await page.click('#play');
  await page.waitForFunction(() => document.querySelector('#progress-text').value === '0:01 of 64:00');
  assert.equal(await page.$eval('#rate', (input) => input.disabled), true);
  await page.click('#stop');
  assert.match(await text(page, '#status'), /^Stopped before the end/);
  assert.deepEqual(await page.evaluate(() => window.testAudio.wake), ['request screen', 'release']);
  assert.equal(await page.$eval('#rate', (input) => input.disabled), false);
  assert.equal(await page.$eval('#play', (button) => button.disabled), false);
  await page.close();
});

// Files as a user may choose them: what the page says in one sentence, and whether it
// will send them. `detail` is the technical line shown beneath: pagewarble's own
// message where its reader refused the file.
test('files the page refuses, warns about or reads by their content, each said in one sentence', async () => {
  const write = (name, bytes) => {
    writeFileSync(path.join(dir, name), bytes);
    return path.join(dir, name);
  };
  const pngBytes = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), Buffer.from(randomBytes(200, 3))]);
  const binaryHex = Buffer.from(randomBytes(3000, 5).map((byte) => (byte === 0x3a ? 0 : byte)));
  const junkLine = `:${Buffer.from(randomBytes(3000, 9)).toString('latin1').replace(/[\r\n]/g, 'x')}\n`;
  const huge = path.join(dir, 'huge.bin');
  const handle = openSync(huge, 'w');
  ftruncateSync(handle, 90_000_000); // sparse: no disk space used
  closeSync(handle);
  // The first advice for a file that is not HEX: the firmware's .hex file, named by what makes it.
  const NOT_HEX = 'Choose your firmware\'s .hex file: the Arduino IDE saves it beside the sketch with Sketch > Export '
    + 'Compiled Binary (NAME.ino.hex, not the one "with_bootloader"), and avr-gcc\'s program becomes one with '
    + 'avr-objcopy -O ihex.';
  const cases = [
    { file: BAD_CHECKSUM, message: 'A line of this HEX file is damaged: its checksum does not match its bytes. '
      + 'Save or download the file again.', native: true },
    { file: seed('non_hex_digit'), message: 'A line of this HEX file holds a character that Intel HEX does not '
      + 'use: the file is damaged. Save or download it again.', native: true },
    { file: seed('zero_byte_inside_record'), message: 'A line of this HEX file is cut short, too long or not Intel '
      + 'HEX at all: the file is damaged. Save or download it again.', native: true },
    { file: write('nothing.hex', ':00000001FF\n'), message: 'This HEX file holds no data: there is nothing to send.',
      native: true },
    { file: write('beyond.hex', `${hexRecord(0, [0x00])}\n${hexRecord(0, [0, 1], 4)}\n`),
      message: 'This HEX file holds data beyond the first 64 KiB of memory, so it is not firmware for an '
        + 'ATmega328P board.', native: true },
    { file: write('photo.png', pngBytes), message: `This is not a firmware file (Intel HEX): it is a PNG picture. ${NOT_HEX}`,
      detail: 'first bytes: 89 50 4e 47 0d 0a 1a 0a' + pngBytes.subarray(8, 16).reduce((all, byte) => `${all} ${byte.toString(16).padStart(2, '0')}`, '') },
    { file: write('blink.elf', Buffer.from([0x7f, 0x45, 0x4c, 0x46, 1, 1, 1, 0])),
      message: 'This is not a firmware file (Intel HEX): it is a compiled program (ELF), from which the .hex file '
        + `is made. ${NOT_HEX}` },
    { file: write('binary.hex', binaryHex), message: 'This is not a firmware file (Intel HEX): it does not start '
      + `with a record (a line beginning with ":"). ${NOT_HEX}` },
    { file: write('empty.hex', ''), message: 'This file is empty: there is nothing to send. Choose the file again, '
      + 'or another one.', detail: 'empty.hex: 0 bytes' },
    { file: huge, message: 'This file is too large: one signal carries at most 89,478,482 bytes, and this one has '
      + '90,000,000.', detail: 'huge.bin: 90000000 bytes' },
    // A damaged line full of binary: the sentence stays short, the technical line is cut.
    { file: write('junk.hex', junkLine), message: 'A line of this HEX file is cut short, too long or not Intel HEX '
      + 'at all: the file is damaged. Save or download it again.' },
  ];
  const page = await openPage({ width: 390, height: 844, mobile: true });
  for (const { file, message, detail, native } of cases) {
    const name = path.basename(file);
    await chooseFile(page, file);
    assert.equal(await text(page, '#input-message'), message, name);
    assert.equal(await visible(page, '#input-message'), true, name);
    assert.equal(await page.$eval('#play', (button) => button.disabled), true, `${name}: Play enabled`);
    assert.equal(await page.$eval('#download', (button) => button.disabled), true, `${name}: Download enabled`);
    const shown = await text(page, '#input-error');
    if (native) {
      const run = runNative('pagewarble', [name, path.join(dir, 'refused.wav')], path.dirname(file));
      assert.equal(run.status, 1, `pagewarble took ${name}`);
      assert.equal(shown, run.stderr, name);
    }
    if (detail) assert.equal(shown, detail, name);
    const longest = Math.max(...shown.split('\n').map((line) => line.length));
    assert.ok(longest <= 160, `${name}: a technical line of ${longest} characters`);
  }
  await page.screenshot({ path: path.join(ARTIFACT_DIR, 'page-refused.png'), fullPage: true });

  // Raw bytes stay under More choices; chosen, the picture goes out as bytewarble sends
  // it, under a warning above Play that the board will refuse it; the empty file does not.
  await chooseFile(page, path.join(dir, 'photo.png'));
  assert.equal(await page.$eval('#more', (details) => details.open), false, 'More choices opened for a file not HEX');
  await setChoice(page, 'raw', true);
  await page.waitForFunction(() => !document.querySelector('#figures').hidden);
  assert.equal(await text(page, '#job-warning'), 'These bytes go out as they are, which the board\'s bootloader '
    + 'refuses (5 flashes): to program the board, untick "raw bytes" and choose the firmware\'s .hex file.');
  const above = await page.$$eval('#job-warning, #play', ([warning, play]) =>
    warning.checkVisibility() && warning.getBoundingClientRect().bottom <= play.getBoundingClientRect().top);
  assert.equal(above, true, 'the raw-bytes warning is not above Play');
  const raw = runNative('bytewarble', ['photo.png', 'photo.wav'], dir);
  assert.equal(raw.status, 0, raw.stderr);
  assert.equal(await text(page, '#samples'), (readFileSync(path.join(dir, 'photo.wav')).length - 44).toLocaleString('en-US'));
  assert.equal(await text(page, '#brief'), `photo.png: ${pngBytes.length} bytes as they are, 0.1 s.`);
  assert.equal(await page.$eval('#play', (button) => button.disabled), false);
  await chooseFile(page, path.join(dir, 'empty.hex'));
  assert.match(await text(page, '#input-message'), /^This file is empty/);
  assert.equal(await page.$eval('#play', (button) => button.disabled), true);
  // Firmware sent as raw bytes is allowed, with a word on what the board will do.
  await chooseFile(page, BLINK);
  assert.match(await text(page, '#job-warning'), /^This is a firmware file, sent as raw bytes: .*\(5 flashes\)/);
  await setChoice(page, 'raw', false);
  await page.waitForFunction(() => document.querySelector('#job-warning').hidden);
  assert.equal(await text(page, '#payload-bytes'), '263 bytes (flash frame)');

  // A frame reaching past the application area is warned about before Play.
  const late = write('late.hex', `${hexRecord(0x7800, [0x0c, 0x94])}\n${hexRecord(0, [], 1)}\n`);
  await chooseFile(page, late);
  assert.equal(await text(page, '#flash-range'), '0x7800 to 0x7880');
  assert.equal(await visible(page, '#job-warning'), true);
  assert.equal(await text(page, '#job-warning'), 'This firmware reaches up to 0x7880, past 0x6f80 where the board\'s '
    + 'application area ends and the bootloader\'s pages begin: the board will refuse it (6 flashes). Check that it '
    + 'was built for this board.');
  const warningTop = await page.$eval('#job-warning', (warning) => warning.getBoundingClientRect().top);
  assert.ok(warningTop < await page.$eval('#play', (button) => button.getBoundingClientRect().top), 'warned below Play');
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(ARTIFACT_DIR, 'page-late-frame.png') });
  const lastPage = write('last-page.hex', `${hexRecord(0x6f00, [0x0c, 0x94])}\n`);
  await chooseFile(page, lastPage);
  assert.equal(await text(page, '#flash-range'), '0x6f00 to 0x6f80');
  assert.equal(await visible(page, '#job-warning'), false, 'a warning for the last page of the application area');
  assert.match(await text(page, '#brief'), /, sealed, /);
  // Its last bytes taken: no room for the seal, sent as it is.
  await chooseFile(page, write('full.hex', `${hexRecord(0x6f7c, [1, 2, 3, 4])}\n`));
  assert.equal(await text(page, '#flash-range'), '0x6f00 to 0x6f80');
  assert.match(await text(page, '#brief'), /, not sealed, /);
  assert.match(await text(page, '#seal'), /^Not sealed: the firmware fills its last page .* waits for the same sound once more/);
  // Sent as it is, by choice.
  await chooseFile(page, lastPage);
  await setChoice(page, 'unsealed', true);
  await page.waitForFunction(() => / not sealed, /.test(document.querySelector('#brief').textContent));
  assert.match(await text(page, '#seal'), /^Not sealed, as you chose: /);
  await page.close();
});

test('the LED table as one reads it: nothing reaching the board first, a row for every failure the bootloader flashes', async () => {
  const page = await openPage({ width: 390, height: 844, mobile: true });
  const rows = await page.$$eval('#led tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((cell) => cell.textContent
    .replace(/\s+/g, ' ').trim())));
  assert.match(rows[0][0], /^While the sound plays it keeps giving its short flash/);
  assert.match(rows[0][1], /^Nothing reaches the board: volume up/);
  // The failure patterns' flash counts as the bootloader's status port defines them.
  const port = readFileSync(path.join(SOURCE_DIR, 'device/avr/status_port.h'), 'utf8');
  const counts = [...port.matchAll(/#define FLASHES_FAIL_\w+ (\d+)/g)].map((match) => Number(match[1]));
  assert.ok(counts.length >= 7, 'status_port.h\'s flash counts');
  assert.deepEqual(rows.map(([led]) => /^(\d+) quick flashes/.exec(led)?.[1]).filter(Boolean).map(Number), counts);
  assert.ok(rows.some(([led, meaning]) => /on ¾ second, off ¼ second/.test(led) && /^Play it again/.test(meaning)));
  assert.match(rows.find(([led]) => led.startsWith('8 '))[1], /^Seal wrong/);
  assert.match(rows.find(([led]) => led.startsWith('6 '))[1], /from 0x6F80/);
  await page.close();
});

test('the rate: the recommended ones to choose, another number typed, each refusal in one sentence', async () => {
  const page = await openPage();
  await chooseFile(page, BLINK);
  assert.deepEqual(await page.$$eval('#rate-choice option', (options) => options.map((option) => option.value)),
    ['41667', '22050', '8000', 'other']);
  assert.equal(await visible(page, '#rate'), false, 'the number field shown before "Another number"');
  await page.select('#rate-choice', '22050');
  assert.match(await text(page, '#time-on-air'), / at 22,050 samples per second\)$/);
  for (const [typed, message] of [
    ['', 'Type a sample rate: a number from 8,000 to 44,100.'],
    ['abc', 'Type the sample rate as a whole number from 8,000 to 44,100, digits only.'],
    ['7999', 'The sample rate must be at least 8,000 samples per second.'],
    ['44101', 'The sample rate can be at most 44,100 samples per second.'],
  ]) {
    await typeRate(page, typed);
    assert.equal(await text(page, '#rate-message'), message, `rate "${typed}"`);
    const native = runNative('pagewarble', ['-s', typed, BLINK, path.join(dir, 'rate.wav')], dir);
    assert.equal(native.status, 1);
    assert.equal(await text(page, '#rate-error'), native.stderr, `rate "${typed}"`);
    assert.equal(await page.$eval('#play', (button) => button.disabled), true);
  }
  await page.close();
});

test('Play: AudioContext made in the click, the sealed frame\'s exact samples to the output, the screen kept on, then the status clears', async () => {
  const native = nativeWav(sealedHex(BLINK), 41667);
  const page = await openPage();
  await chooseFile(page, BLINK);
  assert.deepEqual(await page.evaluate(() => window.testAudio.contexts), []);
  assert.equal(await page.$eval('#plays', (input) => input.value), '1', 'one play unless asked for more');
  await playToTheEnd(page);
  await page.screenshot({ path: path.join(ARTIFACT_DIR, 'page-played.png'), fullPage: true });

  const contexts = await page.evaluate(() => window.testAudio.contexts);
  assert.ok(contexts.length > 0);
  for (const context of contexts) assert.deepEqual([context.event, context.trusted, context.target], ['click', true, 'play']);
  assert.ok(contexts.some((context) => context.sampleRate === 41667), JSON.stringify(contexts));
  assert.match(await text(page, '#status'), /try a slower speed/);
  // The first context runs at the output's own rate, which the line names.
  const outputRate = contexts[0].sampleRate.toLocaleString('en-US');
  assert.equal(await text(page, '#route'), outputRate === '41,667'
    ? 'Played by the page itself at 41,667 samples per second. Your audio output runs at that rate: the samples '
      + 'reach it unchanged.'
    : `Played by the page itself at 41,667 samples per second. Your audio output runs at ${outputRate} samples per `
      + 'second, so the browser converts the sound on the way; measured through a 48,000 output, the pulse lengths '
      + 'stayed within 4 µs of the exact ones (the board tells lengths 24 µs apart at 41,667) and the peaks rose to '
      + '1.6 times full scale.');
  assert.deepEqual(await page.evaluate(() => window.testAudio.wake), ['request screen', 'release']);
  assert.equal(await visible(page, '#wake-note'), false);

  // Silence (0.0) before and after; the signal's two levels are never 0.0.
  const samples = await tappedSamples(page);
  assert.ok(samples.equals(native.wav.subarray(44)), `tapped ${samples.length} samples`);

  // A new file: what was said about the last run goes.
  await chooseFile(page, BAD_CHECKSUM);
  assert.equal(await text(page, '#status'), '');
  await page.close();
});

// A firmware of 8 KiB: about 4 s at 41667 samples per second.
function longFirmware() {
  const bytes = randomBytes(8192, 11);
  const lines = [];
  for (let at = 0; at < bytes.length; at += 16) lines.push(hexRecord(at, Array.from(bytes.subarray(at, at + 16))));
  const file = path.join(dir, 'long.hex');
  writeFileSync(file, `${lines.join('\n')}\n${hexRecord(0, [], 1)}\n`);
  return file;
}

// Types into the Plays field as a user does: selects what is there, deletes it, types.
async function typePlays(page, plays) {
  await page.click('#plays', { clickCount: 3 });
  await page.keyboard.press('Backspace');
  await page.type('#plays', plays);
}

test('Plays: each refusal in one sentence, three plays as the frame\'s exact samples with 0.5 s of silence between, one Stop for all', async () => {
  const native = nativeWav(sealedHex(BLINK), 41667);
  const page = await openPage({ width: 360, height: 640, mobile: true });
  await chooseFile(page, BLINK);
  assert.match((await text(page, '#plays-help')).replace(/\s+/g, ' '), /ATtiny85 .* about half the frame's pages plus one \(see Pages, under "What is sent"\)/);
  for (const [typed, message] of [
    ['', 'Type how many times to play the sound: a whole number from 1 to 50.'],
    ['e', 'Type the number of plays in digits: a whole number from 1 to 50.'],
    ['2.5', 'The sound is played whole: type a whole number of plays, from 1 to 50.'],
    ['0', 'Play the sound at least once: type a number from 1 to 50.'],
    ['-3', 'Play the sound at least once: type a number from 1 to 50.'],
    ['51', 'The sound can be played at most 50 times in one go.'],
  ]) {
    await typePlays(page, typed);
    assert.equal(await text(page, '#plays-message'), message, `plays "${typed}"`);
    assert.equal(await visible(page, '#plays-message'), true, `plays "${typed}"`);
    assert.equal(await page.$eval('#play', (button) => button.disabled), true, `plays "${typed}": Play enabled`);
    // The WAV file is one play whatever is typed here.
    assert.equal(await page.$eval('#download', (button) => button.disabled), false, `plays "${typed}"`);
  }

  await typePlays(page, '3');
  assert.equal(await visible(page, '#plays-problem'), false);
  const pause = Math.round(41667 * 0.5);
  const one = native.wav.length - 44;
  const all = (3 * one + 2 * pause) / 41667;
  assert.equal(await text(page, '#time-on-air'), `0:00 (${(one / 41667).toFixed(1)} s at 41,667 samples per `
    + `second); 3 plays, 0.5 s apart: 0:0${Math.round(all)} in all`);
  assert.equal(await page.$eval('#progress-text', (output) => output.value), `0:00 of 0:0${Math.round(all)}`);
  await page.screenshot({ path: path.join(ARTIFACT_DIR, 'page-plays.png'), fullPage: true });
  await playToTheEnd(page, /^Sent 3 times, each play without a break\./);
  assert.deepEqual(await page.evaluate(() => window.testAudio.wake), ['request screen', 'release']);
  // What reached the output: the frame's samples, the output's middle level (8-bit 128)
  // for 0.5 s, the samples, the pause, the samples.
  const signal = native.wav.subarray(44);
  const silence = Buffer.alloc(pause, 128);
  const samples = await tappedSamples(page);
  assert.ok(samples.equals(Buffer.concat([signal, silence, signal, silence, signal])), `tapped ${samples.length} samples`);

  // Two plays of a 4 s firmware: the second one interrupted is said to be it; Stop in the
  // second play ends the whole sending.
  await chooseFile(page, longFirmware());
  await typePlays(page, '2');
  const pages = Number((await text(page, '#pages')).split(' ')[0]);
  const long = Number((await text(page, '#samples')).replaceAll(',', ''));
  const playTo = async (progress) => {
    await page.click('#play');
    await page.waitForFunction((start) => document.querySelector('#progress-text').value.startsWith(start),
      { timeout: 30000 }, progress);
  };
  // Five seconds in is in the second play; the total is both plays and the pause.
  const fiveSeconds = `0:05 of 0:0${Math.round((2 * long + pause) / 41667)}`;
  await playTo(fiveSeconds);
  assert.equal(await text(page, '#status'), 'Playing 2 of 2…');
  await page.evaluate(() => window.testAudio.live.suspend());
  await new Promise((resolve) => { setTimeout(resolve, 2000); });
  await page.evaluate(() => window.testAudio.live.resume().catch(() => {}));
  const status = await text(page, '#status');
  const where = /^The sound was interrupted at (\d+\.\d) s, in play 2 of 2, in page (\d+) of (\d+), so the board/.exec(status);
  assert.ok(where, status);
  const [seconds, at, of] = where.slice(1).map(Number);
  assert.equal(of, pages);
  // The page playing then, counted from the second play's start.
  const into = seconds - (long + pause) / 41667;
  assert.ok(Math.abs(at - (into / (long / 41667)) * pages) <= 2, `${status}: page ${at} at ${into} s into play 2`);
  await playTo(fiveSeconds);
  await page.click('#stop');
  assert.match(await text(page, '#status'), /^Stopped before the end/);
  assert.equal(await page.$eval('#plays', (input) => input.disabled), false);
  // The sending's one output is closed: no play after the stopped one.
  const contexts = await page.evaluate(() => window.testAudio.contexts.length);
  await page.waitForFunction(() => window.testAudio.live.state === 'closed', { timeout: 10000 });
  assert.equal(await page.evaluate(() => window.testAudio.contexts.length), contexts, 'an output opened after Stop');
  await page.close();
});

test('the end of a send told truly: "Sent" for an unbroken play, the place of an interruption, the screen kept on meanwhile', async () => {
  const page = await openPage({ width: 390, height: 844, mobile: true });
  await chooseFile(page, longFirmware());
  const pages = Number((await text(page, '#pages')).split(' ')[0]);
  const total = Number((await text(page, '#samples')).replaceAll(',', '')) / 41667;
  await playToTheEnd(page);
  assert.equal(await text(page, '#progress-text'), '0:04 of 0:04');
  assert.deepEqual(await page.evaluate(() => window.testAudio.wake), ['request screen', 'release']);

  // Played again, and the audio output suspended after 1.5 s, for 2 s: interrupted,
  // said where, and never "Sent".
  await page.click('#play');
  await page.waitForFunction(() => document.querySelector('#progress-text').value.startsWith('0:02 of'));
  // The page became hidden and the browser let the lock go; visible again, it is asked for again.
  await page.evaluate(() => {
    window.testAudio.lock.released = true;
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await page.waitForFunction(() => window.testAudio.wake.length === 4);
  await page.evaluate(() => window.testAudio.live.suspend());
  await new Promise((resolve) => { setTimeout(resolve, 2000); });
  await page.evaluate(() => window.testAudio.live.resume().catch(() => {}));
  const status = await text(page, '#status');
  const where = /^The sound was interrupted at (\d+\.\d) s, in page (\d+) of (\d+), so the board did not get all of it: press Play to play it again from the start\.$/.exec(status);
  assert.ok(where, status);
  const [seconds, at, of] = where.slice(1).map(Number);
  assert.ok(seconds >= 1.5 && seconds < total, status);
  assert.equal(of, pages);
  // The pages take equal shares of the time, near enough: the page playing at that second.
  assert.ok(Math.abs(at - (seconds / total) * pages) <= 2, `${status}: page ${at} at ${seconds} s`);
  assert.equal(await page.$eval('#play', (button) => button.disabled), false);
  // The lock of the first play, then the second's, asked for again, let go at the interruption.
  assert.deepEqual(await page.evaluate(() => window.testAudio.wake),
    ['request screen', 'release', 'request screen', 'request screen', 'release']);
  await page.screenshot({ path: path.join(ARTIFACT_DIR, 'page-interrupted.png'), fullPage: true });
  await page.close();
});

test('a file dropped on the page: sent as raw bytes, as bytewarble does, when raw bytes are chosen', async () => {
  const payload = randomBytes(1000, 7);
  writeFileSync(path.join(dir, 'data.bin'), payload);
  const native = runNative('bytewarble', ['data.bin', 'data.wav'], dir);
  assert.equal(native.status, 0, native.stderr);
  const page = await openPage();
  await setChoice(page, 'raw', true);
  await page.evaluate((bytes) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([new Uint8Array(bytes)], 'data.bin'));
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, Array.from(payload));
  await page.waitForFunction(() => !document.querySelector('#figures').hidden);
  assert.equal(await text(page, '#payload-bytes'), '1,000 bytes');
  assert.equal(await text(page, '#samples'), (readFileSync(path.join(dir, 'data.wav')).length - 44).toLocaleString('en-US'));
  assert.equal(await visible(page, '#program-details'), false);
  await page.close();
});

test('Download WAV: the bytes pagewarble writes for the sealed file, for a HEX file saved as .hex.txt too', async () => {
  const native = nativeWav(sealedHex(BLINK), 44100);
  const page = await openPage();
  const downloads = path.join(dir, 'downloads');
  mkdirSync(downloads);
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads, eventsEnabled: true });
  let finished;
  cdp.on('Browser.downloadProgress', (event) => {
    if (event.state === 'completed') finished();
  });
  const download = async (name) => {
    const done = new Promise((resolve) => { finished = resolve; });
    await page.click('#download');
    await done;
    return readFileSync(path.join(downloads, name));
  };
  await chooseFile(page, BLINK);
  await typeRate(page, '44100');
  assert.ok((await download('blink.wav')).equals(native.wav));
  // A phone saves the file as blink.hex.txt: it is still Intel HEX, and goes out as its frame.
  const saved = path.join(dir, 'blink.hex.txt');
  copyFileSync(BLINK, saved);
  await chooseFile(page, saved);
  assert.equal(await text(page, '#payload-bytes'), '263 bytes (flash frame)');
  assert.ok((await download('blink.hex.wav')).equals(native.wav));
  assert.deepEqual(await page.evaluate(() => window.testAudio.contexts), [], 'Download makes no AudioContext');
  await page.close();
});

test('a headset in call mode (output at 16000 only): warned, played through resampled buffers', async () => {
  const page = await openPage({ outputRate: 16000 });
  await chooseFile(page, BLINK);
  await playToTheEnd(page);
  const contexts = await page.evaluate(() => window.testAudio.contexts);
  assert.ok(contexts.every((context) => context.sampleRate === 16000 && context.event === 'click'));
  assert.deepEqual(await page.evaluate(() => window.testAudio.tapped), [], 'no worklet at a foreign rate');
  assert.equal(await page.$eval('#play-warning', (warning) => warning.hidden), false);
  assert.match(await text(page, '#play-warning'), /^The audio output runs at 16,000 samples per second, below 40,000/);
  assert.equal(await text(page, '#route'), 'Played as sound clips at 41,667 samples per second, which the browser '
    + 'converts to 16,000: your audio output does not run at 41,667.');
  await page.screenshot({ path: path.join(ARTIFACT_DIR, 'page-call-mode.png'), fullPage: true });
  await page.close();
});

test('offline: an installable app that, once visited, opens and plays with its server gone, and takes a new build', async () => {
  const native = nativeWav(sealedHex(BLINK), 41667);
  // A copy of the site, so that a new build can be made of it.
  const site = path.join(dir, 'site');
  cpSync(SITE_DIR, site, { recursive: true });
  const own = await serve(site);
  const page = await openPage({ width: 390, height: 844, mobile: true, at: own.address });
  await page.waitForSelector('html[data-offline="true"]', { timeout: 30000 });
  assert.equal(await text(page, '#offline'), 'Kept on this device: the page opens and plays without a network from now on.');
  const cdp = await page.createCDPSession();
  const manifest = await cdp.send('Page.getAppManifest');
  assert.deepEqual(manifest.errors, [], 'the manifest has errors');
  assert.match(manifest.data, /"display": "standalone"/);
  const { installabilityErrors } = await cdp.send('Page.getInstallabilityErrors');
  assert.deepEqual(installabilityErrors, [], 'the browser would not install the page');


  // A new build on the server: the next visit online fetches it, the one after shows it.
  // Each changed file is dated two seconds on, as a rebuild some time later would be:
  // http.server's Last-Modified has whole seconds and answers the browser's conditional
  // request with 304 for a file changed within the second in which it was copied.
  const edit = (name, change) => {
    const file = path.join(site, name);
    writeFileSync(file, change(readFileSync(file, 'utf8')));
    const later = new Date(Date.now() + 2000);
    utimesSync(file, later, later);
  };
  edit('index.html', (html) => html.replace(/<h1>[^<]*<\/h1>/, '<h1>The new build</h1>'));
  edit('sw.js', (worker) => worker.replace(/const CACHE = 'warble-[^']*'/, 'const CACHE = \'warble-new-build\''));
  await page.reload();
  await page.waitForFunction(async () => (await caches.keys()).join() === 'warble-new-build', { timeout: 30000 })
    .catch(() => { throw new Error('the new build did not replace the kept one'); });
  await page.reload();
  await page.waitForSelector('html[data-ready="true"]', { timeout: 30000 });
  assert.equal(await text(page, 'h1'), 'The new build');

  own.server.kill();
  await new Promise((resolve) => own.server.once('exit', resolve));
  const gone = await page.evaluate(() => fetch('not-kept').then(() => 'answered', () => 'no server'));
  assert.equal(gone, 'no server');
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.reload();
  await page.waitForSelector('html[data-ready="true"]', { timeout: 30000 }).catch(() => {
    throw new Error('the page did not open again with its server gone: the service worker did not answer');
  });
  assert.deepEqual(errors, []);
  assert.equal(await page.evaluate(() => navigator.serviceWorker.controller !== null), true);
  await chooseFile(page, BLINK);
  await playToTheEnd(page);
  const samples = await tappedSamples(page);
  assert.ok(samples.equals(native.wav.subarray(44)), `tapped ${samples.length} samples offline`);
  assert.equal(await text(page, 'h1'), 'The new build');
  await page.screenshot({ path: path.join(ARTIFACT_DIR, 'page-offline.png'), fullPage: true });
  await page.close();
});

test('not a secure context (plain http under a network name): said on the page, played through buffers', async () => {
  const { port } = new URL(address);
  const page = await openPage({ width: 360, height: 640, mobile: true, at: `http://${LAN_NAME}:${port}/` });
  assert.equal(await page.evaluate(() => window.isSecureContext), false);
  assert.match(await text(page, '#route'), /^This page was opened over plain http from another device, which the browser does not treat as secure/);
  assert.match(await text(page, '#offline'), /^Not kept for use offline: the page is not a secure context/);
  await chooseFile(page, BLINK);
  assert.ok(await page.$eval('#play', (button) => {
    window.scrollTo(0, 0);
    return button.getBoundingClientRect().bottom <= window.innerHeight;
  }), 'Play below the first screen');
  await playToTheEnd(page);
  assert.match(await text(page, '#route'), /^Played as sound clips at 41,667 samples per second, .* this page is not a secure context .* \(AudioWorklet\)/);
  assert.match(await text(page, '#wake-note'), /^This browser cannot keep the screen on: /);
  await page.screenshot({ path: path.join(ARTIFACT_DIR, 'page-not-secure.png'), fullPage: true });
  await page.close();

  // The same address, treated as secure by the browser: kept offline, the exact path.
  const trusted = await openPage({ at: `http://${TRUSTED_NAME}:${port}/` });
  assert.equal(await trusted.evaluate(() => window.isSecureContext), true);
  await trusted.waitForSelector('html[data-offline="true"]', { timeout: 30000 });
  await chooseFile(trusted, BLINK);
  await playToTheEnd(trusted);
  assert.match(await text(trusted, '#route'), /^Played by the page itself at 41,667 samples per second/);
  await trusted.close();
});
