#!/usr/bin/env bash
# Whole-program comparisons with ffmpeg, single-threaded, one run each:
#  - spectrogram of ten minutes of 44.1 kHz stereo with the defaults (a
#    picture of 800 columns by 2 x 257 rows) against ffmpeg's
#    showspectrumpic at the same size (channels in separate strips);
#  - synth of 600 s of a stereo 440 Hz sine to a 16-bit WAV file against
#    ffmpeg's sine source writing the same (zef without dither, as ffmpeg
#    has none).
# Prints the times and the ratios (zef / ffmpeg; below 1 means faster).
#
#   bench/spectrogram_synth_bench.sh [build-dir]   (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
[[ -f $build/build.ninja ]] || cmake --preset bench >/dev/null
cmake --build "$build" --target zef >/dev/null
zef=$build/zef
command -v ffmpeg >/dev/null || { echo "spectrogram_synth_bench: ffmpeg not found" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zef_spectro_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work/in.wav" <<'PY'
import sys, wave
import numpy as np
n = 44100 * 600
t = np.arange(n) / 44100.0
rng = np.random.default_rng(1)
left = 0.5 * np.sin(2 * np.pi * (200 + 10 * t) * t) + rng.uniform(-0.05, 0.05, n)
right = 0.3 * np.sin(2 * np.pi * 3000 * t) + rng.uniform(-0.01, 0.01, n)
s = np.round(np.stack([left, right], axis=1) * 32767).astype("<i2")
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(2)
    w.setsampwidth(2)
    w.setframerate(44100)
    w.writeframes(s.tobytes())
PY

# seconds COMMAND...: wall time of one run
seconds() {
    local start end
    start=$EPOCHREALTIME
    "$@"
    end=$EPOCHREALTIME
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
ff() { ffmpeg -v error -nostdin -y -threads 1 -filter_threads 1 "$@"; }

z_spec=$(seconds "$zef" -q "$work/in.wav" -n spectrogram -o "$work/zef.png")
f_spec=$(seconds ff -i "$work/in.wav" -lavfi "showspectrumpic=s=800x514:mode=separate:legend=1" \
    -frames:v 1 "$work/ffmpeg.png")
z_synth=$(seconds "$zef" -q -D -r 44100 -c 2 -n -b 16 "$work/zef.wav" synth 600 sine 440)
f_synth=$(seconds ff -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=600" -ac 2 \
    -c:a pcm_s16le "$work/ffmpeg.wav")

file "$work/zef.png" | sed 's|.*/||'
cmp <(head -c 44 "$work/zef.wav" | tail -c 4 | od -An -tu4) \
    <(printf '%11d\n' $((600 * 44100 * 4))) >/dev/null || echo "zef.wav: unexpected data size" >&2
printf '%-28s %8s %8s %8s\n' job zef ffmpeg ratio
printf '%-28s %8s %8s %8.2f\n' "spectrogram 10 min stereo" "$z_spec" "$f_spec" \
    "$(awk -v a="$z_spec" -v b="$f_spec" 'BEGIN { print a / b }')"
printf '%-28s %8s %8s %8.2f\n' "synth 600 s stereo sine" "$z_synth" "$f_synth" \
    "$(awk -v a="$z_synth" -v b="$f_synth" 'BEGIN { print a / b }')"
