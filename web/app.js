// The web sender's page: chooses the payload, shows what will be sent, plays the signal
// through WebAudio or saves it as a WAV file. Every byte of the signal comes from the
// WebAssembly build of the console programs' own code (window.warble).

const SECONDS_AHEAD = 8; // signal queued ahead of the output while playing
const TAIL_SECONDS = 0.25; // silence after the signal, so that the output plays its end
const MIN_OUTPUT_RATE = 40000; // slower outputs (a headset in call mode) break the signal

const $ = (id) => document.getElementById(id);
const ui = {
  drop: $('drop'), file: $('file'), zero: $('zero'), rate: $('rate'), rateError: $('rate-error'),
  nothing: $('nothing'), programOutput: $('program-output'), inputError: $('input-error'), figures: $('figures'),
  payloadBytes: $('payload-bytes'), flashRange: $('flash-range'), pages: $('pages'), samples: $('samples'),
  timeOnAir: $('time-on-air'), play: $('play'), stop: $('stop'), download: $('download'),
  progress: $('progress'), progressText: $('progress-text'), status: $('status'), playWarning: $('play-warning'),
};

const warble = await createWarble();
window.warble = warble;
const { zeroStreamLength: ZERO_STREAM_LENGTH, pageSize: PAGE_SIZE } = warble.protocol;
// The rates the page states are the programs' own.
document.querySelector('label[for="rate"]').textContent =
  `Sample rate (samples per second, ${warble.protocol.minRate} to ${warble.protocol.maxRate})`;
ui.rate.defaultValue = String(warble.protocol.defaultRate);
// Loaded now, so that a page once open can still play when the network is gone.
const playerUrl = URL.createObjectURL(await (await fetch('chunk-player.js')).blob());

// The chosen file as a job: { name, payload, program, output (pagewarble's lines), error }.
let fileJob = null;
let playing = null;

const zeroJob = () => ({ name: 'zero', payload: new Uint8Array(ZERO_STREAM_LENGTH), program: 'bytewarble' });
let zeroJobCache = null;

function currentJob() {
  if (ui.zero.checked) return (zeroJobCache ??= zeroJob());
  return fileJob;
}

async function chooseFile(file) {
  if (!file) return;
  const bytes = new Uint8Array(await file.arrayBuffer());
  if (/\.hex$/i.test(file.name)) {
    fileJob = { name: file.name, program: 'pagewarble' };
    try {
      const { frame, output } = warble.readHex(bytes, file.name);
      Object.assign(fileJob, { payload: frame, output });
    } catch (error) {
      fileJob.error = error.message;
    }
  } else {
    fileJob = { name: file.name, payload: bytes, program: 'bytewarble' };
  }
  ui.zero.checked = false;
  changed();
}

const twoDigits = (n) => String(n).padStart(2, '0');
const minutesSeconds = (seconds) => `${twoDigits(Math.trunc(seconds / 60))}:${twoDigits(seconds % 60)}`;
const hex4 = (n) => `0x${n.toString(16).padStart(4, '0')}`;
const number = (n) => n.toLocaleString('en-US');

// The sample rate typed, checked as the console program's -s option: the rate, or null.
function checkedRate(job) {
  try {
    const rate = warble.sampleRate(ui.rate.value, job ? job.program : 'bytewarble');
    ui.rateError.textContent = '';
    return rate;
  } catch (error) {
    ui.rateError.textContent = error.message;
    return null;
  }
}

function describe() {
  const job = currentJob();
  const rate = checkedRate(job);
  ui.nothing.hidden = job !== null;
  ui.programOutput.hidden = !job || !job.output;
  ui.programOutput.textContent = job && job.output ? job.output : '';
  ui.inputError.hidden = !job || !job.error;
  ui.inputError.textContent = job && job.error ? job.error : '';
  const ready = job !== null && !job.error;
  ui.figures.hidden = !ready;
  if (ready) {
    job.samples ??= warble.waveformLength(job.payload);
    const frame = job.program === 'pagewarble' ? job.payload : null;
    ui.figures.classList.toggle('frame', frame !== null);
    ui.payloadBytes.textContent = `${number(job.payload.length)} bytes` + (frame ? ' (flash frame)' : '');
    if (frame) {
      const start = (frame[1] << 8) | frame[2];
      const pages = (frame[3] << 8) | frame[4];
      ui.flashRange.textContent = `${hex4(start)} to ${hex4(start + PAGE_SIZE * pages)}`;
      ui.pages.textContent = `${number(pages)} of ${PAGE_SIZE} bytes`;
    }
    ui.samples.textContent = job.samples < 0 ? 'too many for one waveform' : number(job.samples);
    ui.timeOnAir.textContent = rate === null || job.samples < 0
      ? '–' : `${minutesSeconds(Math.trunc(job.samples / rate))} (${(job.samples / rate).toFixed(1)} s at ${number(rate)} samples per second)`;
  }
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
  const start = context.currentTime + 0.2;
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
  for (const input of [ui.file, ui.zero, ui.rate]) input.disabled = locked;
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

ui.play.addEventListener('click', () => {
  const job = currentJob();
  const rate = checkedRate(job);
  if (playing || !job || job.error || rate === null) return;
  let output;
  try {
    output = openOutput(rate);
  } catch (error) {
    ui.status.textContent = `Cannot open the audio output: ${error.message}`;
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
    done: () => session === playing && finishPlaying('Sent: the whole signal has been played.'),
    fail: (message) => session === playing && finishPlaying(message),
  };
  const useWorklet = context.sampleRate === rate && context.audioWorklet !== undefined;
  const started = useWorklet ? playThroughWorklet(context, signal, rate, events)
    : Promise.resolve(playThroughBuffers(context, signal, rate, events));
  started.then((stopPlayer) => {
    if (session === playing) session.stopPlayer = stopPlayer;
    else stopPlayer();
  }, (error) => events.fail(`Cannot play: ${error.message}`));
});

ui.stop.addEventListener('click', () => finishPlaying('Stopped before the end: the device did not receive the whole signal.'));

ui.download.addEventListener('click', () => {
  const job = currentJob();
  let bytes;
  try {
    bytes = warble.wavFile(job.payload, ui.rate.value, job.program);
  } catch (error) {
    ui.status.textContent = error.message;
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
ui.zero.addEventListener('change', changed);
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
changed();
document.documentElement.dataset.ready = 'true';
