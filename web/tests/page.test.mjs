// The page in Debian's Chromium, headless, served from 127.0.0.1 and driven as a user
// would: choose files, type a rate, press Play with the keyboard, download the WAV file.
// What the page hands to the audio output is tapped behind its AudioWorklet and must be
// pagewarble's samples exactly.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import puppeteer from 'puppeteer-core';

import { ARTIFACT_DIR, HEX_FILES, SITE_DIR, randomBytes, runNative, scratchDir } from './support.mjs';

const BLINK = HEX_FILES[0];
const BAD_CHECKSUM = HEX_FILES.find((file) => file.endsWith('bad_checksum.hex'));
const dir = scratchDir();
let server;
let browser;
let address;

// Serves the built page with python3's http.server on a free port of 127.0.0.1.
function serve() {
  server = spawn('python3', ['-u', '-m', 'http.server', '0', '--bind', '127.0.0.1', '--directory', SITE_DIR],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  return new Promise((resolve, reject) => {
    let text = '';
    server.stdout.on('data', (chunk) => {
      text += chunk;
      const port = /port (\d+)/.exec(text);
      if (port) resolve(`http://127.0.0.1:${port[1]}/`);
    });
    server.on('exit', (code) => reject(new Error(`http.server ended with status ${code}`)));
  });
}

before(async () => {
  address = await serve();
  mkdirSync(ARTIFACT_DIR, { recursive: true });
  browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    userDataDir: path.join(dir, 'profile'),
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  server?.kill();
});

// Installed before the page's own scripts: records every AudioContext with the event
// being handled when it was created, and taps what each AudioWorkletNode sends to the
// output. With `outputRate`, every context runs at that rate whatever is asked, as on a
// browser that only runs the output's own rate.
function instrument(outputRate) {
  const audio = { contexts: [], tapped: [] };
  window.testAudio = audio;
  const NativeContext = window.AudioContext;
  window.AudioContext = class extends NativeContext {
    constructor(options) {
      super(outputRate ? { sampleRate: outputRate } : options);
      const event = window.event;
      audio.contexts.push({ event: event?.type ?? null, trusted: event?.isTrusted ?? false,
        target: event?.target?.id ?? null, sampleRate: this.sampleRate });
    }
  };
  const TAP = `registerProcessor('test-tap', class extends AudioWorkletProcessor {
    process(inputs) { if (inputs[0][0]) this.port.postMessage(inputs[0][0].slice()); return true; } });`;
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

async function openPage({ outputRate = 0, width = 1280, height = 900, mobile = false } = {}) {
  const page = await browser.newPage();
  await page.setViewport({ width, height, isMobile: mobile, hasTouch: mobile, deviceScaleFactor: 1 });
  await page.evaluateOnNewDocument(instrument, outputRate);
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(address);
  await page.waitForSelector('html[data-ready="true"]', { timeout: 30000 });
  assert.deepEqual(errors, []);
  return page;
}

const text = (page, selector) => page.$eval(selector, (element) => element.textContent);

async function chooseFile(page, file) {
  const before = await text(page, '#program-output') + await text(page, '#input-error');
  await (await page.$('#file')).uploadFile(file);
  await page.waitForFunction((old) => document.querySelector('#program-output').textContent
    + document.querySelector('#input-error').textContent !== old, {}, before);
}

// Presses Play from the keyboard and waits for the end of the signal.
async function playToTheEnd(page) {
  await page.focus('#play');
  await page.keyboard.press('Space');
  await page.waitForFunction(() => document.querySelector('#status').textContent.startsWith('Sent'),
    { timeout: 60000 });
  assert.equal(await page.$eval('#progress', (bar) => bar.value), 100);
  assert.match(await page.$eval('#progress-text', (output) => output.value), /100%$/);
}

function nativeWav(file, rate) {
  const name = path.basename(file);
  const native = runNative('pagewarble', ['-s', String(rate), file, path.join(dir, `${name}.wav`)], dir);
  assert.equal(native.status, 0, native.stderr);
  return { ...native, wav: readFileSync(path.join(dir, `${name}.wav`)) };
}

test('a HEX file: pagewarble\'s lines, the summary, labelled controls, screenshots', async () => {
  const native = nativeWav(BLINK, 41667);
  for (const [name, size] of [['desktop', { width: 1280, height: 900 }],
    ['phone', { width: 390, height: 844, mobile: true }]]) {
    const page = await openPage(size);
    const unlabelled = await page.$$eval('input, button, progress', (elements) => elements
      .filter((element) => element.labels.length === 0 && !element.getAttribute('aria-label')
        && !(element.tagName === 'BUTTON' && element.textContent.trim()))
      .map((element) => element.id));
    assert.deepEqual(unlabelled, []);
    await chooseFile(page, BLINK);
    assert.equal(await text(page, '#program-output'), native.stdout);
    assert.equal(await text(page, '#flash-range'), '0x0000 to 0x0100');
    assert.equal(await text(page, '#pages'), '2 of 128 bytes');
    assert.equal(await text(page, '#payload-bytes'), '263 bytes (flash frame)');
    assert.equal(await text(page, '#samples'), (native.wav.length - 44).toLocaleString('en-US'));
    assert.equal(await page.$eval('#play', (button) => button.disabled), false);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    assert.equal(overflow, false, `the page is wider than the ${name} screen`);
    await page.screenshot({ path: path.join(ARTIFACT_DIR, `page-${name}.png`), fullPage: true });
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

  await page.$eval('#rate', (input) => { input.value = ''; });
  await page.type('#rate', '7999');
  const tooLow = runNative('pagewarble', ['-s', '7999', BLINK, path.join(dir, 'low.wav')], dir);
  assert.equal(await text(page, '#rate-error'), tooLow.stderr);
  await page.screenshot({ path: path.join(ARTIFACT_DIR, 'page-errors.png'), fullPage: true });
  await chooseFile(page, BLINK);
  assert.equal(await page.$eval('#play', (button) => button.disabled), true);

  await page.click('#zero');
  await page.$eval('#rate', (input) => { input.value = ''; });
  await page.type('#rate', '41667');
  assert.equal(await text(page, '#rate-error'), '');
  assert.equal(await text(page, '#samples'), '160,000,062');
  assert.match(await text(page, '#time-on-air'), /^63:59 /);
  assert.deepEqual(await page.evaluate(() => window.testAudio.contexts), [], 'no AudioContext before Play');

  // The zero stream plays for an hour: Stop ends it and gives the choice back.
  await page.click('#play');
  await page.waitForFunction(() => document.querySelector('#progress-text').value.startsWith('TIME: 00:01'));
  assert.equal(await page.$eval('#rate', (input) => input.disabled), true);
  await page.click('#stop');
  assert.match(await text(page, '#status'), /^Stopped before the end/);
  assert.equal(await page.$eval('#rate', (input) => input.disabled), false);
  assert.equal(await page.$eval('#play', (button) => button.disabled), false);
  await page.close();
});

test('Play: AudioContext made in the click, exact samples to the output, 100%', async () => {
  const native = nativeWav(BLINK, 41667);
  const page = await openPage();
  await chooseFile(page, BLINK);
  assert.deepEqual(await page.evaluate(() => window.testAudio.contexts), []);
  await playToTheEnd(page);
  await page.screenshot({ path: path.join(ARTIFACT_DIR, 'page-played.png'), fullPage: true });

  const contexts = await page.evaluate(() => window.testAudio.contexts);
  assert.ok(contexts.length > 0);
  for (const context of contexts) assert.deepEqual([context.event, context.trusted, context.target], ['click', true, 'play']);
  assert.ok(contexts.some((context) => context.sampleRate === 41667), JSON.stringify(contexts));

  // Silence (0.0) before and after; the signal's two levels are never 0.0.
  const floats = (await page.evaluate(() => window.testAudio.tapped)).flat();
  const first = floats.findIndex((value) => value !== 0);
  const last = floats.findLastIndex((value) => value !== 0);
  const samples = Buffer.from(floats.slice(first, last + 1).map((value) => Math.round(value * 128 + 128)));
  assert.ok(samples.equals(native.wav.subarray(44)), `tapped ${samples.length} samples`);
  await page.close();
});

test('a file dropped on the page: sent as raw bytes, as bytewarble does', async () => {
  const payload = randomBytes(1000, 7);
  writeFileSync(path.join(dir, 'data.bin'), payload);
  const native = runNative('bytewarble', ['data.bin', 'data.wav'], dir);
  assert.equal(native.status, 0, native.stderr);
  const page = await openPage();
  await page.evaluate((bytes) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([new Uint8Array(bytes)], 'data.bin'));
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, Array.from(payload));
  await page.waitForFunction(() => !document.querySelector('#figures').hidden);
  assert.equal(await text(page, '#payload-bytes'), '1,000 bytes');
  assert.equal(await text(page, '#samples'), (readFileSync(path.join(dir, 'data.wav')).length - 44).toLocaleString('en-US'));
  assert.equal(await page.$eval('#program-output', (output) => output.hidden), true);
  await page.close();
});

test('Download WAV: the bytes pagewarble writes', async () => {
  const native = nativeWav(BLINK, 44100);
  const page = await openPage();
  const downloads = path.join(dir, 'downloads');
  mkdirSync(downloads);
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads, eventsEnabled: true });
  const finished = new Promise((resolve) => cdp.on('Browser.downloadProgress', (event) => {
    if (event.state === 'completed') resolve();
  }));
  await chooseFile(page, BLINK);
  await page.$eval('#rate', (input) => { input.value = ''; });
  await page.type('#rate', '44100');
  await page.click('#download');
  await finished;
  assert.ok(readFileSync(path.join(downloads, 'blink.wav')).equals(native.wav));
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
  await page.screenshot({ path: path.join(ARTIFACT_DIR, 'page-call-mode.png'), fullPage: true });
  await page.close();
});
