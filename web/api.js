// Appended to the WebAssembly module's generated loader (emcc --post-js): the module's
// interface for the page, the tests and anyone scripting it. Bytes travel as Uint8Array
// copies in and out of the module's memory; text only as UTF-8 bytes.

// The C library's standard output and error, byte by byte, so that messages reach the
// caller exactly as the console programs print them.
var warbleOutput = { out: [], err: [] };
addOnPreRun(function () {
  FS.init(null, function (c) { warbleOutput.out.push(c); }, function (c) { warbleOutput.err.push(c); });
  FS.mkdir('/work');
  FS.chdir('/work');
});

function warbleTakeOutput() {
  var decoder = new TextDecoder();
  var taken = {
    out: decoder.decode(new Uint8Array(warbleOutput.out)),
    err: decoder.decode(new Uint8Array(warbleOutput.err)),
  };
  warbleOutput.out = [];
  warbleOutput.err = [];
  return taken;
}

// Runs `body` with `bytes` copied into the module's memory at a pointer it receives.
function warbleWithBytes(bytes, body) {
  var at = _malloc(Math.max(bytes.length, 1));
  if (at === 0) throw new Error('malloc: out of memory');
  HEAPU8.set(bytes, at);
  try {
    return body(at);
  } finally {
    _free(at);
  }
}

function warbleWithText(text, body) {
  var bytes = new TextEncoder().encode(text);
  var terminated = new Uint8Array(bytes.length + 1);
  terminated.set(bytes);
  return warbleWithBytes(terminated, body);
}

// Copies a buffer the module allocated (pointer, length) out and releases it.
function warbleTakeBuffer(at, length) {
  var copy = HEAPU8.slice(at, at + length);
  _free(at);
  return copy;
}

function warbleFail(messages) {
  var error = new Error(messages.err);
  error.output = messages.out;
  return error;
}

// The name the user chose for a file, without any folder, so that messages name it as the
// console programs would.
function warbleFileName(name) {
  return String(name).replace(/.*[\\/]/, '') || 'input';
}

function warbleBytes(data) {
  return typeof data === 'string' ? new TextEncoder().encode(data) : new Uint8Array(data);
}

// The protocol's numbers, from the same constants the console programs are built with.
var warbleProtocolNumbers = null;
Object.defineProperty(Module, 'protocol', {
  get: function () {
    if (warbleProtocolNumbers === null) {
      var names = ['defaultRate', 'minRate', 'maxRate', 'pageSize', 'frameHeaderSize', 'zeroStreamLength',
        'applicationEnd', 'maxWaveformLength', 'fixedSamples', 'oneBitRun', 'zeroBitRun', 'endRun'];
      var at = _malloc(4 * names.length);
      try {
        _warble_protocol(at);
        warbleProtocolNumbers = {};
        names.forEach(function (name, i) { warbleProtocolNumbers[name] = HEAP32[(at >> 2) + i]; });
        Object.freeze(warbleProtocolNumbers);
      } finally {
        _free(at);
      }
    }
    return warbleProtocolNumbers;
  },
});

// The first page's address and the page count of a flash frame's header, read by the same
// function as the receiver's: { start, pages }, or null for bytes that are no frame header.
Module['frameHeader'] = function (frame) {
  var bytes = warbleBytes(frame);
  if (bytes.length < Module.protocol.frameHeaderSize) return null;
  return warbleWithBytes(bytes.subarray(0, Module.protocol.frameHeaderSize), function (at) {
    var out = _malloc(8);
    try {
      var marked = _warble_frame_header(at, out);
      return marked ? { start: HEAP32[out >> 2], pages: HEAP32[(out >> 2) + 1] } : null;
    } finally {
      _free(out);
    }
  });
};

// The sample rate as the -s option of `program` reads it (a number or its text as typed).
// Returns the rate, or throws an Error whose message is the program's.
Module['sampleRate'] = function (rate, program) {
  warbleTakeOutput();
  var value = warbleWithText(program || 'bytewarble', function (name) {
    return warbleWithText(String(rate), function (text) { return _warble_sample_rate(name, text); });
  });
  var messages = warbleTakeOutput();
  if (value < 0) throw warbleFail(messages);
  return value;
};

// What the last page of a frame says of its seal (the module's frame_seal_state).
var warbleSealStates = ['unsealed', 'sealed', 'already sealed', 'damaged seal', 'no room'];

// Reads an Intel HEX file (text or bytes) as pagewarble does; with { seal: true } the
// image is sealed before the frame is cut. Returns the flash frame, the two lines
// pagewarble prints and the frame's seal: 'unsealed', 'sealed' (here), 'already sealed',
// 'damaged seal' (the file's own seal is wrong) or 'no room' (asked, but no room before
// the application area's end: unsealed). Throws an Error whose message is pagewarble's.
Module['readHex'] = function (data, name, options) {
  warbleTakeOutput();
  var bytes = warbleBytes(data);
  var seal = options && options.seal ? 1 : 0;
  var read = warbleWithBytes(bytes, function (at) {
    return warbleWithText(warbleFileName(name || 'input.hex'), function (cname) {
      var out = _malloc(8);
      try {
        var frameAt = _warble_frame_from_hex(at, bytes.length, cname, seal, out, out + 4);
        return frameAt === 0 ? null
          : { frame: warbleTakeBuffer(frameAt, HEAP32[out >> 2]), seal: warbleSealStates[HEAP32[(out >> 2) + 1]] };
      } finally {
        _free(out);
      }
    });
  });
  var messages = warbleTakeOutput();
  if (read === null) throw warbleFail(messages);
  return { frame: read.frame, seal: read.seal, output: messages.out };
};

Module['frameFromHex'] = function (text, name) {
  return Module['readHex'](text, name).frame;
};

// The payload's waveform as a stream of parts, for playing long jobs in bounded memory:
// `length` samples in all; next() gives the next part's samples (about `bytesPerPart`
// payload bytes' worth) until it returns null. Call free() when done with it.
Module['signal'] = function (payload, bytesPerPart) {
  var bytes = warbleBytes(payload);
  var count = bytes.length;
  var at = _malloc(Math.max(count, 1));
  if (at === 0) throw new Error('malloc: out of memory');
  HEAPU8.set(bytes, at);
  var length = _warble_waveform_length(at, count);
  var next = 0;
  var done = false;
  var step = Math.max(1, bytesPerPart || 4096);
  return {
    length: length,
    next: function () {
      if (done || length < 0) return null;
      var last = Math.min(count, next + step);
      var size = _malloc(4);
      try {
        warbleTakeOutput();
        var part = _warble_waveform_part(at, count, next, last, size);
        if (part === 0) throw warbleFail(warbleTakeOutput());
        next = last;
        done = next === count;
        return warbleTakeBuffer(part, HEAP32[size >> 2]);
      } finally {
        _free(size);
      }
    },
    free: function () {
      if (at !== 0) _free(at);
      at = 0;
      done = true;
    },
  };
};

// Length in samples of the payload's waveform, or -1 when it does not fit in one.
Module['waveformLength'] = function (payload) {
  var bytes = warbleBytes(payload);
  return warbleWithBytes(bytes, function (at) { return _warble_waveform_length(at, bytes.length); });
};

// The WAV file that pagewarble or bytewarble writes for this payload and rate.
Module['wavFile'] = function (payload, rate, program) {
  var checked = Module['sampleRate'](rate, program);
  var bytes = warbleBytes(payload);
  warbleTakeOutput();
  var path = 'signal.wav';
  var status = warbleWithBytes(bytes, function (at) {
    return warbleWithText(path, function (cpath) { return _warble_write_wav(at, bytes.length, checked, cpath); });
  });
  var messages = warbleTakeOutput();
  if (status !== 0) throw warbleFail(messages);
  var file = FS.readFile(path);
  FS.unlink(path);
  return file;
};

// The waveform's samples alone: 8-bit unsigned, only 0x00 and 0xFF.
Module['waveform'] = function (payload, rate, program) {
  Module['sampleRate'](rate, program);
  var signal = Module['signal'](payload, 1 << 30);
  try {
    if (signal.length < 0) Module['wavFile'](payload, rate, program); // throws its message
    return signal.next();
  } finally {
    signal.free();
  }
};
