// The web sender's page: chooses the payload, shows what will be sent, plays the signal
// through WebAudio or saves it as a WAV file. Every byte of the signal comes from the
// WebAssembly build of the console programs' own code (window.warble).

const SECONDS_AHEAD = 8; // signal queued ahead of the output while playing
const TAIL_SECONDS = 0.25; // silence after the signal, so that the output plays its end
const MIN_OUTPUT_RATE = 40000; // slower outputs (a headset in call mode) break the signal
// How far the output's clock may fall behind the page's before the sound counts as
// interrupted: far more than the two clocks drift apart in an hour, far less than any
// stop of the output that a board would survive (it loses the signal within a bit).
const GAP_SECONDS = 0.5;
// Between two plays of one sending: long enough for a board to write the pages it held
// at the frame's end (up to about 45 ms on an ATtiny85) and to listen again.
const PAUSE_SECONDS = 0.5;
const MAX_PLAYS = 50;

const $ = (id) => document.getElementById(id);
const ui = {
  drop: $('drop'), file: $('file'), raw: $('raw'), zero: $('zero'), unsealed: $('unsealed'), more: $('more'),
  rateChoice: $('rate-choice'), rateOther: $('rate-other'), rate: $('rate'),
  rateProblem: $('rate-problem'), rateMessage: $('rate-message'), rateError: $('rate-error'),
  inputProblem: $('input-problem'), inputMessage: $('input-message'), inputError: $('input-error'),
  brief: $('brief'), jobWarning: $('job-warning'), nothing: $('nothing'), programOutput: $('program-output'),
  programDetails: $('program-details'), figures: $('figures'), payloadBytes: $('payload-bytes'),
  flashRange: $('flash-range'), pages: $('pages'), seal: $('seal'),
  samples: $('samples'), timeOnAir: $('time-on-air'), play: $('play'), stop: $('stop'), download: $('download'),
  plays: $('plays'), playsProblem: $('plays-problem'), playsMessage: $('plays-message'),
  progress: $('progress'), progressText: $('progress-text'), status: $('status'), playWarning: $('play-warning'),
  route: $('route'), offline: $('offline'), wakeNote: $('wake-note'),
};

keepOffline();

const warble = await createWarble();
window.warble = warble;
const { zeroStreamLength: ZERO_STREAM_LENGTH, pageSize: PAGE_SIZE, applicationEnd: APPLICATION_END } = warble.protocol;
// The largest file whose signal always fits in one waveform, whatever its bytes: every
// byte takes at most eight 1 bits' samples.
const MAX_FILE_BYTES = Math.floor((warble.protocol.maxWaveformLength - warble.protocol.fixedSamples)
  / (8 * warble.protocol.oneBitRun));
// The rates the page states are the programs' own.
document.querySelector('label[for="rate"]').textContent =
  `Samples per second (${warble.protocol.minRate} to ${warble.protocol.maxRate})`;
ui.rate.defaultValue = String(warble.protocol.defaultRate);
// Loaded now, so that a page once open can still play when the network is gone.
const playerUrl = URL.createObjectURL(await (await fetch('chunk-player.js')).blob());

// The chosen file, and what it makes: { name, payload, program, output (pagewarble's
// lines), problem ({ message, detail }: why it cannot be sent), warning }.
let chosenFile = null;
let fileJob = null;
let playing = null;

const zeroJob = () => ({ name: 'zero', payload: new Uint8Array(ZERO_STREAM_LENGTH), program: 'bytewarble' });
let zeroJobCache = null;

function currentJob() {
  if (ui.zero.checked) return (zeroJobCache ??= zeroJob());
  return fileJob;
}

// Keeps the page and its module on this device (a service worker), so that the page
// opens and plays without a network after this visit. Browsers allow that only in a
// secure context: https, or a server on this device.
async function keepOffline() {
  if (window.isSecureContext && !('serviceWorker' in navigator)) {
    ui.offline.textContent = 'Not kept for use offline: this browser keeps no pages here (a private window?).';
    return;
  }
  if (!window.isSecureContext) {
    ui.route.textContent = 'This page was opened over plain http from another device, which the browser does not '
      + 'treat as secure: it cannot keep the page for use offline, and it plays through audio buffers that the '
      + 'browser resamples instead of the page\'s exact-rate player. Open it over https for both.';
    ui.offline.textContent = 'Not kept for use offline: the page is not a secure context (https, or a server on '
      + 'this device).';
    return;
  }
  ui.offline.textContent = 'Keeping this page on this device for use offline…';
  let failed = false;
  // Registering again also looks for a newer build; the page is kept as soon as any
  // worker of this site is active, which that search need not hold up.
  navigator.serviceWorker.register('sw.js').catch((error) => {
    failed = true;
    ui.offline.textContent = `This page could not be kept for use offline (${error.message}); it still works `
      + 'while the network is there.';
  });
  await navigator.serviceWorker.ready;
  if (failed) return;
  ui.offline.textContent = 'Kept on this device: the page opens and plays without a network from now on.';
  document.documentElement.dataset.offline = 'true';
}

const hex4 = (n) => `0x${n.toString(16).padStart(4, '0')}`;
const number = (n) => n.toLocaleString('en-US');
const byteList = (bytes) => Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join(' ');

// A technical line as the programs print it, with overlong lines cut, so that a damaged
// file's escapes do not fill the screen.
function technical(text) {
  const LONG = 160;
  return text.split('\n').map((line) => (line.length <= LONG ? line
    : `${line.slice(0, 120)}… (${number(line.length - 120)} more characters)`)).join('\n');
}

// The reader's messages, each as one sentence for someone at a board; the reader's own
// line stays available under it.
const HEX_PROBLEMS = [
  [/invalid checksum/, 'A line of this HEX file is damaged: its checksum does not match its bytes. '
    + 'Save or download the file again.'],
  [/invalid len|INTEL HEX format/, 'A line of this HEX file is cut short, too long or not Intel HEX at all: '
    + 'the file is damaged. Save or download it again.'],
  [/invalid character/, 'A line of this HEX file holds a character that Intel HEX does not use: the file is '
    + 'damaged. Save or download it again.'],
  [/extended address|passes 0xFFFF/, 'This HEX file holds data beyond the first 64 KiB of memory, so it is not '
    + 'firmware for an ATmega328P board.'],
  [/invalid record type/, 'This HEX file holds a kind of record that firmware for this board does not have: '
    + 'choose the HEX file built for it.'],
  [/no data to send/, 'This HEX file holds no data: there is nothing to send.'],
  [/calloc|malloc/, 'The browser ran out of memory while reading this file: close other tabs and try again.'],
];

function hexProblem(detail) {
  const known = HEX_PROBLEMS.find(([pattern]) => pattern.test(detail));
  return { message: known ? known[1] : 'This HEX file cannot be read: it is damaged.', detail };
}

// What a file that is not Intel HEX looks like, by its first bytes.
const FILE_KINDS = [
  [[0x7f, 0x45, 0x4c, 0x46], 'a compiled program (ELF), from which the .hex file is made'],
  [[0x89, 0x50, 0x4e, 0x47], 'a PNG picture'],
  [[0xff, 0xd8, 0xff], 'a JPEG picture'],
  [[0x47, 0x49, 0x46, 0x38], 'a GIF picture'],
  [[0x25, 0x50, 0x44, 0x46], 'a PDF document'],
  [[0x50, 0x4b, 0x03, 0x04], 'a ZIP archive: unpack it first'],
];

// The way to the right file, for whoever chose another one.
const CHOOSE_HEX = 'Choose your firmware\'s .hex file: the Arduino IDE saves it beside the sketch with Sketch > '
  + 'Export Compiled Binary (NAME.ino.hex, not the one "with_bootloader"), and avr-gcc\'s program becomes one '
  + 'with avr-objcopy -O ihex.';

// Intel HEX is text whose records start with a colon: the first character after any
// byte order mark and blank space. The reader judges the rest, line by line.
function looksLikeHex(bytes) {
  let at = bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf ? 3 : 0;
  while (at < bytes.length && [0x20, 0x09, 0x0d, 0x0a].includes(bytes[at])) ++at;
  return bytes[at] === 0x3a;
}

function notHexProblem(bytes) {
  const kind = FILE_KINDS.find(([magic]) => magic.every((byte, i) => bytes[i] === byte));
  const what = kind ? `it is ${kind[1]}` : 'it does not start with a record (a line beginning with ":")';
  return {
    message: `This is not a firmware file (Intel HEX): ${what}. ${CHOOSE_HEX}`,
    detail: `first bytes: ${byteList(bytes.subarray(0, 16))}`,
  };
}

// The file as a job: refused when empty, too large or (unless raw bytes were chosen) not
// Intel HEX; read with pagewarble's reader when it is Intel HEX.
async function jobFromFile(file, raw, unsealed) {
  const job = { name: file.name, program: raw ? 'bytewarble' : 'pagewarble' };
  if (file.size === 0) {
    job.problem = { message: 'This file is empty: there is nothing to send. Choose the file again, or another one.',
      detail: `${file.name}: 0 bytes` };
    return job;
  }
  if (file.size > MAX_FILE_BYTES) {
    job.problem = { message: `This file is too large: one signal carries at most ${number(MAX_FILE_BYTES)} bytes, `
      + `and this one has ${number(file.size)}.`, detail: `${file.name}: ${file.size} bytes` };
    return job;
  }
  const bytes = new Uint8Array(await file.arrayBuffer());
  const hex = looksLikeHex(bytes);
  if (raw) {
    job.payload = bytes;
    job.warning = hex
      ? 'This is a firmware file, sent as raw bytes: the board\'s bootloader will not take it (5 flashes). '
        + 'Untick "raw bytes" to send it as firmware.'
      : 'These bytes go out as they are, which the board\'s bootloader refuses (5 flashes): to program the '
        + 'board, untick "raw bytes" and choose the firmware\'s .hex file.';
  } else if (!hex) {
    job.problem = notHexProblem(bytes);
  } else {
    try {
      const { frame, seal, output } = warble.readHex(bytes, file.name, { seal: !unsealed });
      // pagewarble's range line; its page-count byte is for the programs' own tests.
      Object.assign(job, { payload: frame, seal, output: output.replace(/^!-?\d+!\n/m, '') });
      if (seal === 'damaged seal') {
        job.problem = { message: 'This HEX file carries a seal that does not match its bytes: it was changed '
          + 'after it was sealed, and the board would refuse it (8 flashes). Export or build it again.',
        detail: `${file.name}: the seal in its last page is not the CRC-32C of its frame` };
      }
    } catch (error) {
      job.problem = hexProblem(error.message);
    }
  }
  return job;
}

async function chooseFile(file) {
  if (!file) return;
  chosenFile = file;
  ui.zero.checked = false;
  await rereadFile();
}

// Reads the chosen file again (after the raw-bytes choice changed); what was said about
// the last file or the last run is cleared.
let reads = 0;
async function rereadFile() {
  ui.status.textContent = '';
  ui.playWarning.hidden = true;
  const read = ++reads;
  const job = chosenFile ? await jobFromFile(chosenFile, ui.raw.checked, ui.unsealed.checked) : null;
  if (read !== reads) return; // a file chosen since then is the one that counts
  fileJob = job;
  changed();
  // For scripts driving the page: how many times a file has been read.
  document.documentElement.dataset.filesRead = String(Number(document.documentElement.dataset.filesRead ?? 0) + 1);
}

// Whole seconds as a clock shows them: 0:04, 13:59, 63:59.
const minutesSeconds = (seconds) => `${Math.trunc(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;

// The rate's message from the -s option, as one sentence.
function rateProblem(detail) {
  const { minRate, maxRate } = warble.protocol;
  const typed = rateText().trim();
  if (typed === '') return `Type a sample rate: a number from ${number(minRate)} to ${number(maxRate)}.`;
  if (!/^[0-9]+$/.test(typed)) {
    return `Type the sample rate as a whole number from ${number(minRate)} to ${number(maxRate)}, digits only.`;
  }
  if (/maximum/.test(detail)) return `The sample rate can be at most ${number(maxRate)} samples per second.`;
  return `The sample rate must be at least ${number(minRate)} samples per second.`;
}

// The rate chosen, or the number typed for "another number", as text.
const rateText = () => (ui.rateChoice.value === 'other' ? ui.rate.value : ui.rateChoice.value);

// The sample rate chosen, checked as the console program's -s option: the rate, or null.
function checkedRate(job) {
  try {
    const rate = warble.sampleRate(rateText(), job ? job.program : 'bytewarble');
    ui.rateProblem.hidden = true;
    ui.rateMessage.textContent = '';
    ui.rateError.textContent = '';
    return rate;
  } catch (error) {
    ui.rateProblem.hidden = false;
    ui.rateMessage.textContent = rateProblem(error.message);
    ui.rateError.textContent = technical(error.message);
    return null;
  }
}

// The number of plays typed, checked: a whole number from 1 to MAX_PLAYS, or null with
// the reason shown under the field. A number field holds '' for text it cannot read.
function checkedPlays() {
  const typed = ui.plays.value.trim();
  const value = Number(typed);
  let problem = '';
  if (typed === '') {
    problem = ui.plays.validity.badInput
      ? `Type the number of plays in digits: a whole number from 1 to ${MAX_PLAYS}.`
      : `Type how many times to play the sound: a whole number from 1 to ${MAX_PLAYS}.`;
  } else if (!Number.isInteger(value)) {
    problem = `The sound is played whole: type a whole number of plays, from 1 to ${MAX_PLAYS}.`;
  } else if (value < 1) {
    problem = `Play the sound at least once: type a number from 1 to ${MAX_PLAYS}.`;
  } else if (value > MAX_PLAYS) {
    problem = `The sound can be played at most ${MAX_PLAYS} times in one go.`;
  }
  ui.playsProblem.hidden = problem === '';
  ui.playsMessage.textContent = problem;
  return problem === '' ? value : null;
}

// Samples of silence between two plays.
const pauseSamples = (rate) => Math.round(rate * PAUSE_SECONDS);

// Samples of `plays` plays of a waveform of `samples`, with pauses of `pause` between them.
const sendingSamples = (samples, plays, pause) => plays * samples + (plays - 1) * pause;

// The payload's signal `plays` times over, as one stream of parts with a part of
// silence (the output's middle level) between plays: what the players take, as
// warble.signal() gives it for a single play.
function repeatedSignal(payload, bytesPerPart, plays, pause) {
  let play = 1;
  let current = warble.signal(payload, bytesPerPart);
  const single = current.length;
  return {
    length: single < 0 ? single : sendingSamples(single, plays, pause),
    next() {
      const part = current.next();
      if (part !== null || play === plays) return part;
      current.free();
      ++play;
      current = warble.signal(payload, bytesPerPart);
      return new Uint8Array(pause).fill(128);
    },
    free: () => current.free(),
  };
}

const plural = (count, one, many) => `${number(count)} ${count === 1 ? one : many}`;

// What the seal means for the board, for the summary (a frame's seal, as readHex says it).
const SEAL_TEXTS = {
  'sealed': 'Sealed by this page: the board checks the whole firmware against the seal and starts it after one '
    + 'play.',
  'already sealed': 'Sealed already: the board checks the whole firmware against the seal and starts it after one '
    + 'play.',
  'unsealed': 'Not sealed, as you chose: the board writes it, then waits for the same sound once more before it '
    + 'starts it (its LED on ¾ second, off ¼ second).',
  'no room': 'Not sealed: the firmware fills its last page up to the end of the board\'s application area, where '
    + 'the seal would go. The board writes it, then waits for the same sound once more before it starts it.',
};

function describe() {
  const job = currentJob();
  const rate = checkedRate(job);
  const plays = checkedPlays();
  const problem = job ? job.problem : null;
  ui.nothing.hidden = job !== null && !problem;
  ui.nothing.textContent = problem ? 'Nothing: the file was refused (see above).' : 'Choose a file.';
  ui.programDetails.hidden = !job || !job.output || Boolean(problem);
  ui.programOutput.textContent = job && job.output ? job.output : '';
  ui.inputProblem.hidden = !problem;
  ui.inputMessage.textContent = problem ? problem.message : '';
  ui.inputError.textContent = problem ? technical(problem.detail) : '';
  const ready = job !== null && !problem;
  ui.figures.hidden = !ready;
  ui.brief.hidden = !ready;
  let warning = ready && job.warning ? job.warning : '';
  if (ready) {
    job.samples ??= warble.waveformLength(job.payload);
    const frame = job.program === 'pagewarble' ? job.payload : null;
    ui.figures.classList.toggle('frame', frame !== null);
    ui.payloadBytes.textContent = `${number(job.payload.length)} bytes` + (frame ? ' (flash frame)' : '');
    const seconds = rate === null || job.samples < 0 ? null : job.samples / rate;
    let brief = job.name;
    if (frame) {
      const { start, pages } = warble.frameHeader(frame);
      const end = start + PAGE_SIZE * pages;
      ui.flashRange.textContent = `${hex4(start)} to ${hex4(end)}`;
      ui.pages.textContent = `${number(pages)} of ${PAGE_SIZE} bytes (the blocks of flash the board writes one by one)`;
      ui.seal.textContent = SEAL_TEXTS[job.seal];
      brief += `: firmware, ${plural(pages, 'page', 'pages')}, ${/^(already )?sealed$/.test(job.seal) ? 'sealed'
        : 'not sealed'}`;
      if (end > APPLICATION_END) {
        warning = `This firmware reaches up to ${hex4(end)}, past ${hex4(APPLICATION_END)} where the board's `
          + 'application area ends and the bootloader\'s pages begin: the board will refuse it (6 flashes). Check '
          + 'that it was built for this board.';
      }
    } else if (job === zeroJobCache) {
      brief = `The zero stream: ${number(job.payload.length)} zero bytes`;
    } else {
      brief += `: ${plural(job.payload.length, 'byte', 'bytes')} as they are`;
    }
    if (seconds !== null) {
      brief += seconds < 60 ? `, ${seconds.toFixed(1)} s` : `, ${minutesSeconds(Math.round(seconds))} min`;
    }
    ui.brief.textContent = `${brief}.`;
    ui.samples.textContent = job.samples < 0 ? 'too many for one waveform' : number(job.samples);
    ui.timeOnAir.textContent = seconds === null
      ? '–' : `${minutesSeconds(Math.round(seconds))} (${seconds.toFixed(1)} s at ${number(rate)} samples per second)`;
    if (seconds !== null && plays !== null && plays > 1) {
      const all = sendingSamples(job.samples, plays, pauseSamples(rate)) / rate;
      ui.timeOnAir.textContent += `; ${number(plays)} plays, ${PAUSE_SECONDS} s apart: `
        + `${minutesSeconds(Math.round(all))} in all`;
    }
  }
  ui.jobWarning.hidden = warning === '';
  ui.jobWarning.textContent = warning;
  // The WAV file is one play whatever the plays: Download does not depend on them.
  const sendable = ready && rate !== null && job.samples >= 0;
  ui.play.disabled = !sendable || plays === null || playing !== null;
  ui.download.disabled = !sendable;
  return sendable ? { job, rate, plays } : null;
}

// After a change of what is to be sent: the progress starts again from 0, out of the
// whole sending's length.
function changed() {
  const sendable = describe();
  if (playing) return;
  if (!sendable) showProgress(0, 0, 1);
  else {
    const { job, rate, plays } = sendable;
    showProgress(0, plays === null ? job.samples : sendingSamples(job.samples, plays, pauseSamples(rate)), rate);
  }
}

// The progress as "0:04 of 0:14" and the bar.
function showProgress(played, total, rate) {
  ui.progress.value = total === 0 ? 0 : Math.trunc((100 * Math.min(played, total)) / total);
  ui.progressText.value = `${minutesSeconds(Math.round(played / rate))} of ${minutesSeconds(Math.round(total / rate))}`;
}

const toFloat = (samples) => Float32Array.from(samples, (sample) => (sample - 128) / 128);

// Opens the output, at the sender's rate where the browser takes it, so that the samples
// reach the output unchanged. Must run inside the click handler (autoplay rules).
function openOutput(rate) {
  // Safari: play through the ring/silent switch, as a media player does.
  if (navigator.audioSession) navigator.audioSession.type = 'playback';
  const native = new AudioContext(); // runs at the output's own rate
  const outputRate = native.sampleRate;
  if (outputRate !== rate) {
    try {
      const exact = new AudioContext({ sampleRate: rate });
      if (exact.sampleRate === rate) {
        native.close();
        return { context: exact, outputRate };
      }
      exact.close();
    } catch {
      // This browser only runs the output's rate: parts are then resampled by the browser.
    }
  }
  return { context: native, outputRate };
}

// Feeds the parts to an AudioWorklet running at the sender's rate.
async function playThroughWorklet(context, signal, rate, events) {
  await context.audioWorklet.addModule(playerUrl);
  const node = new AudioWorkletNode(context, 'chunk-player', {
    numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [1],
    processorOptions: { tail: Math.round(rate * TAIL_SECONDS) },
  });
  let queued = 0;
  let lastPosted = false;
  const fill = (played) => {
    while (!lastPosted && queued - played < rate * SECONDS_AHEAD) {
      const part = signal.next();
      if (part === null) {
        lastPosted = true;
        node.port.postMessage({ last: true });
      } else {
        const samples = toFloat(part);
        queued += samples.length;
        node.port.postMessage({ samples }, [samples.buffer]);
      }
    }
  };
  node.port.onmessage = ({ data }) => {
    events.progress(data.played);
    if (data.gap) events.gap(data.played); // the player ran dry: the page fell behind
    else if (data.done) events.done();
    else fill(data.played);
  };
  fill(0);
  node.port.postMessage({ start: true });
  node.connect(context.destination);
  return () => {
    node.port.onmessage = null;
    node.disconnect();
  };
}

// Where the output does not run at the sender's rate: buffers at the sender's rate,
// scheduled back to back, which the browser resamples.
function playThroughBuffers(context, signal, rate, events) {
  // On a sample of the context, so that no part is shifted by a fraction of one.
  const start = Math.ceil((context.currentTime + 0.2) * context.sampleRate) / context.sampleRate;
  const sources = new Set();
  let queued = 0;
  let lastQueued = false;
  const played = () => Math.min(queued, Math.max(0, Math.round((context.currentTime - start) * rate)));
  const fill = () => {
    while (!lastQueued && queued - played() < rate * SECONDS_AHEAD) {
      const part = signal.next();
      if (part === null) {
        lastQueued = true;
        break;
      }
      const buffer = context.createBuffer(1, part.length, rate);
      buffer.getChannelData(0).set(toFloat(part));
      const source = new AudioBufferSourceNode(context, { buffer });
      source.connect(context.destination);
      source.start(start + queued / rate);
      source.onended = () => {
        sources.delete(source);
        fill();
      };
      sources.add(source);
      queued += part.length;
    }
  };
  fill();
  const timer = setInterval(() => {
    events.progress(played());
    if (lastQueued && played() >= queued && context.currentTime > start + queued / rate + TAIL_SECONDS) {
      clearInterval(timer);
      events.done();
    }
  }, 100);
  return () => {
    clearInterval(timer);
    for (const source of sources) source.stop();
  };
}

function bytesPerPart(rate) {
  return Math.max(256, Math.round(rate / 16)); // about one second of signal
}

// What is to be sent stays fixed while it is being played.
function lockChoice(locked) {
  for (const input of [ui.file, ui.raw, ui.zero, ui.unsealed, ui.rateChoice, ui.rate, ui.plays]) {
    input.disabled = locked;
  }
}

// Watches the output while it plays, as the console senders watch theirs: once the
// signal flows (`flowing()`), the context must keep running, the browser must not freeze
// the page, and the output's clock must keep pace with the page's (a stalled output plays
// nothing meanwhile). Calls `interrupted` at the first sign of a gap. Returns check(), the
// reason for a gap so far or null, and stop().
function watchOutput(context, flowing, interrupted) {
  let base = null; // both clocks when the signal was first seen flowing
  const check = () => {
    if (base === null && !flowing()) return null;
    if (context.state !== 'running') return `the audio output was ${context.state}`;
    const wall = performance.now() / 1000;
    base ??= { wall, audio: context.currentTime };
    const behind = wall - base.wall - (context.currentTime - base.audio);
    return behind > GAP_SECONDS ? `the audio output fell ${behind.toFixed(1)} s behind the clock` : null;
  };
  const look = () => {
    const reason = check();
    if (reason !== null) interrupted(reason);
  };
  const frozen = () => flowing() && interrupted('the browser froze the page');
  context.addEventListener('statechange', look);
  document.addEventListener('visibilitychange', look);
  document.addEventListener('freeze', frozen);
  const timer = setInterval(look, 250);
  look();
  return {
    check,
    stop: () => {
      clearInterval(timer);
      context.removeEventListener('statechange', look);
      document.removeEventListener('visibilitychange', look);
      document.removeEventListener('freeze', frozen);
    },
  };
}

// The screen stays on while playing where the browser can keep it on: a phone's screen
// timeout would lock it mid-send, which may stop the sound. The browser lets the lock
// go when the page is hidden; it is asked for again when the page is visible again.
const NO_WAKE_LOCK = 'This browser cannot keep the screen on: set the screen to stay on longer than the sound '
  + 'lasts, as a screen that locks may stop it.';
const wake = { wanted: false, lock: null };

async function holdScreen() {
  wake.wanted = true;
  if (!('wakeLock' in navigator)) return;
  try {
    const lock = await navigator.wakeLock.request('screen');
    ui.wakeNote.hidden = true;
    if (!wake.wanted) {
      lock.release();
      return;
    }
    wake.lock?.release(); // asked for twice while the first request was pending
    wake.lock = lock;
  } catch (error) {
    ui.wakeNote.hidden = false;
    ui.wakeNote.textContent = `The browser did not keep the screen on (${error.message}): set the screen to stay `
      + 'on longer than the sound lasts, as a screen that locks may stop it.';
  }
}

function letScreenGo() {
  wake.wanted = false;
  wake.lock?.release();
  wake.lock = null;
}

document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible' && wake.wanted && (wake.lock === null || wake.lock.released)) {
    holdScreen();
  }
});

function finishPlaying(message) {
  if (!playing) return;
  const { context, stopPlayer, signal, watch } = playing;
  playing = null;
  watch.stop();
  letScreenGo();
  if (stopPlayer) stopPlayer();
  signal.free();
  // The last samples may still be on their way through the output's buffers.
  const latency = (context.baseLatency || 0) + (context.outputLatency || 0);
  setTimeout(() => context.close(), 1000 * latency);
  ui.stop.disabled = true;
  ui.status.textContent = message;
  lockChoice(false);
  describe();
}

// The payload byte that sample `sample` of its waveform carries: 0 in the lead-in and
// the sync mark, the payload's length in the end mark.
function byteAtSample(payload, sample) {
  const { fixedSamples, endRun, zeroBitRun, oneBitRun } = warble.protocol;
  let end = fixedSamples - 2 * endRun; // the lead-in and the sync mark
  for (let i = 0; i < payload.length; ++i) {
    let ones = 0;
    for (let byte = payload[i]; byte !== 0; byte &= byte - 1) ++ones;
    end += 8 * zeroBitRun + ones * (oneBitRun - zeroBitRun);
    if (end > sample) return i;
  }
  return payload.length;
}

// The play (counted from 0) that sample `played` of a sending of `plays` falls in, and
// the sample within that play's waveform and the pause after it.
function playAt(job, played, plays, rate) {
  const period = job.samples + pauseSamples(rate);
  const play = Math.min(plays - 1, Math.floor(played / period));
  return { play, within: played - play * period };
}

// Where a sound that stopped after `played` samples of `plays` plays stopped, in one
// sentence.
function interruptedText(job, played, rate, plays) {
  const seconds = played / rate;
  const when = seconds < 60 ? `${seconds.toFixed(1)} s` : minutesSeconds(Math.trunc(seconds));
  const { play, within } = playAt(job, played, plays, rate);
  const at = byteAtSample(job.payload, within);
  let where;
  if (within >= job.samples) {
    where = `between plays ${number(play + 1)} and ${number(play + 2)} of ${number(plays)}`;
  } else {
    if (job.program === 'pagewarble') {
      const { pages } = warble.frameHeader(job.payload);
      const page = Math.floor((at - warble.protocol.frameHeaderSize) / (PAGE_SIZE + 1)) + 1;
      where = `in page ${number(Math.min(pages, Math.max(1, page)))} of ${number(pages)}`;
    } else {
      where = `at byte ${number(Math.min(job.payload.length, at + 1))} of ${number(job.payload.length)}`;
    }
    if (plays > 1) where = `in play ${number(play + 1)} of ${number(plays)}, ${where}`;
  }
  return `The sound was interrupted at ${when}, ${where}, so the board did not get all of it: press Play to `
    + 'play it again from the start.';
}

// How the signal goes to the output, in words. `outputRate` is the rate the audio
// output itself runs at.
function routeText(useWorklet, rate, outputRate) {
  const converted = `Your audio output runs at ${number(outputRate)} samples per second, so the browser converts the `
    + 'sound on the way; measured through a 48,000 output, the pulse lengths stayed within 4 µs of the exact ones '
    + '(the board tells lengths 24 µs apart at 41,667) and the peaks rose to 1.6 times full scale.';
  if (useWorklet) {
    const player = `Played by the page itself at ${number(rate)} samples per second.`;
    return outputRate === rate ? `${player} Your audio output runs at that rate: the samples reach it unchanged.`
      : `${player} ${converted}`;
  }
  if (!window.isSecureContext) {
    return `Played as sound clips at ${number(rate)} samples per second, which the browser converts for the `
      + 'output: this page is not a secure context (plain http from another device), and the browser gives it no '
      + 'player of its own (AudioWorklet). Open it over https for the exact way.';
  }
  return `Played as sound clips at ${number(rate)} samples per second, which the browser converts to `
    + `${number(outputRate)}: your audio output does not run at ${number(rate)}.`;
}

const SENT = 'Sent without a break. The board\'s LED should have stayed on while the sound played, and your '
  + 'firmware now runs. If the LED does something else, see the table below: try a slower speed first.';

// What "Sent" says after a sending of more than one play.
const sentTimes = (plays) => `Sent ${number(plays)} times, each play without a break. The board's LED should `
  + 'have stayed on while each play sounded, and your firmware now runs. If the LED says "play it again" (on ¾ '
  + 'second, off ¼ second), press Play again: each play writes more of it. If it does something else, see the '
  + 'table below: try a slower speed first.';

ui.play.addEventListener('click', () => {
  const job = currentJob();
  const rate = checkedRate(job);
  const plays = checkedPlays();
  if (playing || !job || job.problem || rate === null || plays === null) return;
  let output;
  try {
    output = openOutput(rate);
  } catch (error) {
    ui.status.textContent = `The browser did not open its audio output (${error.message}): reload the page and `
      + 'press Play again.';
    return;
  }
  const { context, outputRate } = output;
  const signal = repeatedSignal(job.payload, bytesPerPart(rate), plays, pauseSamples(rate));
  const sent = plays === 1 ? SENT : sentTimes(plays);
  const session = { context, signal, stopPlayer: null, played: 0, watch: null };
  playing = session;
  ui.play.disabled = true;
  ui.stop.disabled = false;
  lockChoice(true);
  const playingText = (play) => (plays === 1 ? 'Playing…' : `Playing ${number(play + 1)} of ${number(plays)}…`);
  let shownPlay = 0;
  ui.status.textContent = playingText(shownPlay);
  ui.status.dataset.reason = '';
  ui.playWarning.hidden = outputRate >= MIN_OUTPUT_RATE;
  ui.playWarning.textContent = outputRate >= MIN_OUTPUT_RATE ? ''
    : `The audio output runs at ${number(outputRate)} samples per second, below ${number(MIN_OUTPUT_RATE)}: `
      + 'a headset in call mode? The device will not read the signal through it.';
  // A gap once the whole signal has played is in the silence after it, which does no harm.
  const interrupted = (reason) => {
    if (session !== playing) return;
    finishPlaying(session.played >= signal.length ? sent : interruptedText(job, session.played, rate, plays));
    // For scripts driving the page: what showed the gap.
    ui.status.dataset.reason = reason;
  };
  const events = {
    progress: (samples) => {
      if (session !== playing) return;
      session.played = samples;
      showProgress(samples, signal.length, rate);
      const { play } = playAt(job, samples, plays, rate);
      if (play !== shownPlay) ui.status.textContent = playingText((shownPlay = play));
    },
    gap: () => interrupted('the player ran out of signal'),
    done: () => {
      if (session !== playing) return;
      const reason = session.watch.check();
      if (reason !== null) interrupted(reason);
      else finishPlaying(sent);
    },
    fail: (message) => session === playing && finishPlaying(message),
  };
  session.watch = watchOutput(context, () => session.played > 0, interrupted);
  holdScreen();
  const useWorklet = context.sampleRate === rate && context.audioWorklet !== undefined;
  ui.route.textContent = routeText(useWorklet, rate, outputRate);
  const started = useWorklet ? playThroughWorklet(context, signal, rate, events)
    : Promise.resolve(playThroughBuffers(context, signal, rate, events));
  started.then((stopPlayer) => {
    if (session === playing) session.stopPlayer = stopPlayer;
    else stopPlayer();
  }, (error) => events.fail(`The browser did not start playing (${error.message}): press Play again.`));
});

ui.stop.addEventListener('click', () => finishPlaying('Stopped before the end: the board did not get the whole '
  + 'sound.'));

ui.download.addEventListener('click', () => {
  const job = currentJob();
  let bytes;
  try {
    bytes = warble.wavFile(job.payload, rateText(), job.program);
  } catch (error) {
    ui.status.textContent = `The WAV file could not be made: ${error.message}`;
    return;
  }
  const url = URL.createObjectURL(new Blob([bytes], { type: 'audio/wav' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = `${job.name.replace(/\.[^.]*$/, '')}.wav`;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
});

ui.file.addEventListener('change', () => chooseFile(ui.file.files[0]));
ui.raw.addEventListener('change', rereadFile);
ui.unsealed.addEventListener('change', rereadFile);
ui.zero.addEventListener('change', () => {
  ui.status.textContent = '';
  changed();
});
ui.rate.addEventListener('input', changed);
ui.plays.addEventListener('input', changed);
ui.rateChoice.addEventListener('change', () => {
  ui.rateOther.hidden = ui.rateChoice.value !== 'other';
  changed();
});
// A file dropped anywhere on the page is chosen, rather than opened by the browser.
window.addEventListener('dragover', (event) => {
  event.preventDefault();
  ui.drop.classList.add('over');
});
window.addEventListener('dragleave', (event) => {
  if (event.relatedTarget === null) ui.drop.classList.remove('over');
});
window.addEventListener('drop', (event) => {
  event.preventDefault();
  ui.drop.classList.remove('over');
  if (!playing) chooseFile(event.dataTransfer.files[0]);
});

const apple = /iPhone|iPad|iPod/.test(navigator.userAgent)
  || (navigator.platform === 'MacIntel' && navigator.maxTouchPoints > 1);
$('ios-advice').classList.toggle('here', apple);
// Choices the browser restored with the page stay in view.
if (ui.raw.checked || ui.zero.checked || ui.unsealed.checked) ui.more.open = true;
ui.rateOther.hidden = ui.rateChoice.value !== 'other';
if (!('wakeLock' in navigator)) {
  ui.wakeNote.hidden = false;
  ui.wakeNote.textContent = NO_WAKE_LOCK;
}
changed();
document.documentElement.dataset.ready = 'true';
