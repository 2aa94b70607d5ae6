// The web sender's page: chooses the payload, shows what will be sent, plays the signal
// through WebAudio or saves it as a WAV file. Every byte of the signal comes from the
// WebAssembly build of the console programs' own code (window.warble).

const SECONDS_AHEAD = 8; // signal queued ahead of the output while playing
const TAIL_SECONDS = 0.25; // silence after the signal, so that the output plays its end
const MIN_OUTPUT_RATE = 40000; // slower outputs (a headset in call mode) break the signal

const $ = (id) => document.getElementById(id);
const ui = {
  drop: $('drop'), file: $('file'), raw: $('raw'), zero: $('zero'), more: $('more'), rate: $('rate'),
  rateProblem: $('rate-problem'), rateMessage: $('rate-message'), rateError: $('rate-error'),
  inputProblem: $('input-problem'), inputMessage: $('input-message'), inputError: $('input-error'),
  brief: $('brief'), jobWarning: $('job-warning'), nothing: $('nothing'), programOutput: $('program-output'),
  figures: $('figures'), payloadBytes: $('payload-bytes'), flashRange: $('flash-range'), pages: $('pages'),
  samples: $('samples'), timeOnAir: $('time-on-air'), play: $('play'), stop: $('stop'), download: $('download'),
  progress: $('progress'), progressText: $('progress-text'), status: $('status'), playWarning: $('play-warning'),
  route: $('route'), offline: $('offline'),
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
  `Sample rate (per second, ${warble.protocol.minRate} to ${warble.protocol.maxRate})`;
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
  [[0x7f, 0x45, 0x4c, 0x46], 'a compiled program (ELF), from which the HEX file is made: choose the .hex file '
    + 'beside it, or make one with avr-objcopy -O ihex'],
  [[0x89, 0x50, 0x4e, 0x47], 'a PNG picture'],
  [[0xff, 0xd8, 0xff], 'a JPEG picture'],
  [[0x47, 0x49, 0x46, 0x38], 'a GIF picture'],
  [[0x25, 0x50, 0x44, 0x46], 'a PDF document'],
  [[0x50, 0x4b, 0x03, 0x04], 'a ZIP archive: unpack it and choose the .hex file inside'],
];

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
    message: `This is not a firmware file (Intel HEX): ${what}. To send its bytes as they are, choose `
      + '"raw bytes" under More choices.',
    detail: `first bytes: ${byteList(bytes.subarray(0, 16))}`,
  };
}

// The file as a job: refused when empty, too large or (unless raw bytes were chosen) not
// Intel HEX; read with pagewarble's reader when it is Intel HEX.
async function jobFromFile(file, raw) {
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
    if (hex) {
      job.warning = 'This is a firmware file, sent as raw bytes: the board\'s bootloader will not take it '
        + '(5 flashes). Untick "raw bytes" to send it as firmware.';
    }
  } else if (!hex) {
    job.problem = notHexProblem(bytes);
  } else {
    try {
      const { frame, output } = warble.readHex(bytes, file.name);
      Object.assign(job, { payload: frame, output });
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
  const job = chosenFile ? await jobFromFile(chosenFile, ui.raw.checked) : null;
  if (read !== reads) return; // a file chosen since then is the one that counts
  fileJob = job;
  if (fileJob?.problem && !ui.raw.checked && /More choices/.test(fileJob.problem.message)) ui.more.open = true;
  changed();
  // For scripts driving the page: how many times a file has been read.
  document.documentElement.dataset.filesRead = String(Number(document.documentElement.dataset.filesRead ?? 0) + 1);
}

const twoDigits = (n) => String(n).padStart(2, '0');
const minutesSeconds = (seconds) => `${twoDigits(Math.trunc(seconds / 60))}:${twoDigits(seconds % 60)}`;

// The rate's message from the -s option, as one sentence.
function rateProblem(detail) {
  const { minRate, maxRate } = warble.protocol;
  const typed = ui.rate.value.trim();
  if (typed === '') return `Type a sample rate: a number from ${number(minRate)} to ${number(maxRate)}.`;
  if (!/^[0-9]+$/.test(typed)) {
    return `Type the sample rate as a whole number from ${number(minRate)} to ${number(maxRate)}, digits only.`;
  }
  if (/maximum/.test(detail)) return `The sample rate can be at most ${number(maxRate)} samples per second.`;
  return `The sample rate must be at least ${number(minRate)} samples per second.`;
}

// The sample rate typed, checked as the console program's -s option: the rate, or null.
function checkedRate(job) {
  try {
    const rate = warble.sampleRate(ui.rate.value, job ? job.program : 'bytewarble');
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

const plural = (count, one, many) => `${number(count)} ${count === 1 ? one : many}`;

function describe() {
  const job = currentJob();
  const rate = checkedRate(job);
  const problem = job ? job.problem : null;
  ui.nothing.hidden = job !== null && !problem;
  ui.nothing.textContent = problem ? 'Nothing: the file was refused (see above).' : 'Choose a file.';
  ui.programOutput.hidden = !job || !job.output;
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
      ui.pages.textContent = `${number(pages)} of ${PAGE_SIZE} bytes`;
      brief += `: firmware, ${plural(pages, 'page', 'pages')}`;
      if (end > APPLICATION_END) {
        warning = `This firmware reaches up to ${hex4(end)}, past ${hex4(APPLICATION_END)} where the board's `
          + 'bootloader begins: the board will refuse it (6 flashes). Check that it was built for this board.';
      }
    } else if (job === zeroJobCache) {
      brief = `The zero stream: ${number(job.payload.length)} zero bytes`;
    } else {
      brief += `: ${plural(job.payload.length, 'byte', 'bytes')} as they are`;
    }
    if (seconds !== null) {
      brief += seconds < 60 ? `, ${seconds.toFixed(1)} s` : `, ${minutesSeconds(Math.trunc(seconds))} min`;
    }
    ui.brief.textContent = `${brief}.`;
    ui.samples.textContent = job.samples < 0 ? 'too many for one waveform' : number(job.samples);
    ui.timeOnAir.textContent = seconds === null
      ? '–' : `${minutesSeconds(Math.trunc(seconds))} (${seconds.toFixed(1)} s at ${number(rate)} samples per second)`;
  }
  ui.jobWarning.hidden = warning === '';
  ui.jobWarning.textContent = warning;
  const sendable = ready && rate !== null && job.samples >= 0;
  ui.play.disabled = !sendable || playing !== null;
  ui.download.disabled = !sendable;
  return sendable ? { job, rate } : null;
}

// After a change of what is to be sent: the progress starts again from 0.
function changed() {
  const sendable = describe();
  if (!playing) showProgress(0, sendable ? sendable.job.samples : 0, sendable ? sendable.rate : 1);
}

function showProgress(played, total, rate) {
  const elapsed = Math.trunc(played / rate);
  const remaining = Math.trunc(total / rate) - elapsed;
  const percent = total === 0 ? 0 : Math.trunc((100 * played) / total);
  ui.progress.value = percent;
  ui.progressText.value = `TIME: ${minutesSeconds(elapsed)} ETC: ${minutesSeconds(remaining)} ${String(percent).padStart(3)}%`;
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
    if (data.gap) events.fail('Playback fell behind and left a gap in the signal. Play it again.');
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
  for (const input of [ui.file, ui.raw, ui.zero, ui.rate]) input.disabled = locked;
}

function finishPlaying(message) {
  if (!playing) return;
  const { context, stopPlayer, signal } = playing;
  playing = null;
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

// Which way the signal goes to the output, in words.
function routeText(useWorklet, context, rate) {
  if (useWorklet) return `Way out: the page's own player, at ${number(rate)} samples per second, sample for sample.`;
  if (!window.isSecureContext) {
    return `Way out: audio buffers at ${number(rate)} samples per second, which the browser resamples for the `
      + 'output. This page is not a secure context (plain http from another device), so the browser gives it no '
      + 'AudioWorklet: open it over https for the exact path.';
  }
  return `Way out: audio buffers, which the browser resamples to ${number(context.sampleRate)}: the audio output `
    + `does not run at ${number(rate)} samples per second.`;
}

ui.play.addEventListener('click', () => {
  const job = currentJob();
  const rate = checkedRate(job);
  if (playing || !job || job.problem || rate === null) return;
  let output;
  try {
    output = openOutput(rate);
  } catch (error) {
    ui.status.textContent = `The browser did not open its audio output (${error.message}): reload the page and `
      + 'press Play again.';
    return;
  }
  const { context, outputRate } = output;
  const signal = warble.signal(job.payload, bytesPerPart(rate));
  playing = { context, signal, stopPlayer: null };
  const session = playing;
  ui.play.disabled = true;
  ui.stop.disabled = false;
  lockChoice(true);
  ui.status.textContent = 'Playing…';
  ui.playWarning.hidden = outputRate >= MIN_OUTPUT_RATE;
  ui.playWarning.textContent = outputRate >= MIN_OUTPUT_RATE ? ''
    : `The audio output runs at ${number(outputRate)} samples per second, below ${number(MIN_OUTPUT_RATE)}: `
      + 'a headset in call mode? The device will not read the signal through it.';
  const events = {
    progress: (samples) => session === playing && showProgress(samples, signal.length, rate),
    done: () => session === playing && finishPlaying('Sent. The board\'s LED should have stayed on while pages '
      + 'arrived, and your firmware now runs. If it flashes a pattern instead, see the table below: try a lower rate '
      + 'first.'),
    fail: (message) => session === playing && finishPlaying(message),
  };
  const useWorklet = context.sampleRate === rate && context.audioWorklet !== undefined;
  ui.route.textContent = routeText(useWorklet, context, rate);
  const started = useWorklet ? playThroughWorklet(context, signal, rate, events)
    : Promise.resolve(playThroughBuffers(context, signal, rate, events));
  started.then((stopPlayer) => {
    if (session === playing) session.stopPlayer = stopPlayer;
    else stopPlayer();
  }, (error) => events.fail(`The browser did not start playing (${error.message}): press Play again.`));
});

ui.stop.addEventListener('click', () => finishPlaying('Stopped before the end: the device did not receive the whole signal.'));

ui.download.addEventListener('click', () => {
  const job = currentJob();
  let bytes;
  try {
    bytes = warble.wavFile(job.payload, ui.rate.value, job.program);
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
ui.zero.addEventListener('change', () => {
  ui.status.textContent = '';
  changed();
});
ui.rate.addEventListener('input', changed);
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
if (ui.raw.checked || ui.zero.checked) ui.more.open = true;
changed();
document.documentElement.dataset.ready = 'true';
