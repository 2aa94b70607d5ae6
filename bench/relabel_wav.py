#!/usr/bin/env python3
# relabel_wav.py IN OUT RATE: the same samples with the WAV header's rate set to RATE, as
# an exact sender at that rate would have played them (bench/max_rate.sh,
# bench/clock_limit.sh).
import sys
import wave

with wave.open(sys.argv[1], "rb") as r:
    params, frames = r.getparams(), r.readframes(r.getnframes())
with wave.open(sys.argv[2], "wb") as w:
    w.setparams(params)
    w.setframerate(int(sys.argv[3]))
    w.writeframes(frames)
