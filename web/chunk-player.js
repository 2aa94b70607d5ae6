// AudioWorklet processor: plays the signal from the parts the page posts, in order and
// sample for sample, then a short silence, and reports how many samples it has played.
// The page keeps a few seconds queued; running dry before the last part is a gap in the
// signal, which the device could not read, so playing stops there and the page is told.

const REPORT_EVERY = 2048; // samples between progress reports (about 50 ms)

class ChunkPlayer extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.parts = [];
    this.offset = 0; // position in parts[0]
    this.played = 0;
    this.unreported = 0;
    this.started = false;
    this.lastPosted = false;
    this.tail = options.processorOptions.tail; // silent samples still to play at the end
    this.port.onmessage = ({ data }) => {
      if (data.samples) this.parts.push(data.samples);
      if (data.last) this.lastPosted = true;
      if (data.start) this.started = true;
    };
  }

  process(inputs, outputs) {
    const out = outputs[0][0];
    let at = 0;
    if (this.started) {
      while (at < out.length && this.parts.length > 0) {
        const part = this.parts[0];
        const count = Math.min(out.length - at, part.length - this.offset);
        out.set(part.subarray(this.offset, this.offset + count), at);
        at += count;
        this.offset += count;
        if (this.offset === part.length) {
          this.parts.shift();
          this.offset = 0;
        }
      }
      this.played += at;
      this.unreported += at;
    }
    out.fill(0, at);
    if (!this.started) return true;

    if (this.parts.length === 0) {
      if (!this.lastPosted) {
        this.port.postMessage({ gap: true, played: this.played });
        return false;
      }
      if (this.unreported > 0) this.port.postMessage({ played: this.played });
      this.unreported = 0;
      this.tail -= out.length - at;
      if (this.tail <= 0) {
        this.port.postMessage({ done: true, played: this.played });
        return false;
      }
    } else if (this.unreported >= REPORT_EVERY) {
      this.port.postMessage({ played: this.played });
      this.unreported = 0;
    }
    return true;
  }
}

registerProcessor('chunk-player', ChunkPlayer);
