#!/usr/bin/env bash
# Ten minutes of 44.1 kHz stereo 16-bit WAV (a tone in noise) through zef's
# `sinc 1k-3k` and a 2047-tap `fir` (random taps from a file), timed in one
# run against ffmpeg's afir given the same taps as a WAV impulse response
# (no automatic gain), both single-threaded (-threads 1 -filter_threads 1),
# outputs to null sinks. Then noisered with a profile of the same file:
# its real-time factor, and its peak resident set for the whole file and
# for a fifth of it (which should be about the same). Each timing is the
# best of REPEAT runs (default 3).
#
#   bench/fir_bench.sh [build-dir]    (default build/bench, configured with
#                                      the bench preset when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
repeat=${REPEAT:-3}
[[ -f $build/build.ninja ]] || cmake --preset bench >/dev/null
cmake --build "$build" --target zef >/dev/null
zef=$(realpath "$build/zef")
command -v ffmpeg >/dev/null || { echo "fir_bench: ffmpeg not found" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zef_fir_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
/usr/bin/python3 - <<'EOF'
import wave
import numpy as np
def write(name, frames, chans=2):
    with wave.open(name, "wb") as w:
        w.setnchannels(chans)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(frames.tobytes())
rng = np.random.default_rng(1)
n = 44100 * 600
t = np.arange(n) / 44100.0
x = 0.3 * np.sin(2 * np.pi * 440 * t) + 0.05 * rng.standard_normal(n)
s = np.clip(np.round(x * 32767), -32768, 32767).astype("<i2")
write("in.wav", np.stack([s, -s], axis=1))
write("short.wav", np.stack([s, -s], axis=1)[: n // 5])
write("noise.wav", np.round(0.05 * 32767 * rng.standard_normal((44100 * 5, 2))).astype("<i2"))
taps = rng.uniform(-1, 1, 2047) * np.hanning(2047) / 40
with open("taps.txt", "w") as f:
    f.write("\n".join("%.17g" % v for v in taps) + "\n")
EOF

# The taps of a design as zef prints them, as a mono float WAV impulse.
impulse() { # out.wav taps.txt
    ffmpeg -v error -y -f f64le -ar 44100 -ac 1 -i "$2" -c:a pcm_f32le "$1"
}
"$zef" --plot data -r 44100 -c 1 -t s16 /dev/null -n sinc 1k-3k 2>/dev/null |
    grep -v '^#' | /usr/bin/python3 -c '
import sys, numpy as np
np.array([float(l) for l in sys.stdin if l.strip()]).astype("<f8").tofile("sinc.f64")' || true
/usr/bin/python3 -c '
import numpy as np
np.array([float(l) for l in open("taps.txt")]).astype("<f8").tofile("fir.f64")'
impulse sinc_ir.wav sinc.f64
impulse fir_ir.wav fir.f64
sinc_taps=$(($(stat -c %s sinc.f64) / 8))

best=
time_job() {
    local start end t
    best=
    for ((i = 0; i < repeat; ++i)); do
        start=$EPOCHREALTIME
        "$@" >/dev/null 2>&1
        end=$EPOCHREALTIME
        t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
        if [[ -z $best ]] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then
            best=$t
        fi
    done
}
ff_afir() { # ir.wav
    ffmpeg -v error -threads 1 -filter_threads 1 -i in.wav -i "$1" \
        -filter_complex "[0:a][1:a]afir=gtype=-1:irgain=1" -f null -
}

time_job "$zef" in.wav -n sinc 1k-3k;      zs=$best
time_job ff_afir sinc_ir.wav;              fs=$best
time_job "$zef" in.wav -n fir taps.txt;    zf=$best
time_job ff_afir fir_ir.wav;               ff=$best
"$zef" noise.wav -n noiseprof hiss.prof
time_job "$zef" in.wav -n noisered hiss.prof 0.3; zn=$best
rss() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
rss_long=$(rss "$zef" in.wav -n noisered hiss.prof 0.3)
rss_short=$(rss "$zef" short.wav -n noisered hiss.prof 0.3)

printf '%-36s %8s %8s %7s\n' "job (10 min stereo 44.1 kHz)" "zef s" "ffmpeg s" "ratio"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }'; }
printf '%-36s %8s %8s %7s\n' "sinc 1k-3k ($sinc_taps taps) vs afir" "$zs" "$fs" "$(ratio "$zs" "$fs")"
printf '%-36s %8s %8s %7s\n' "fir 2047 taps vs afir" "$zf" "$ff" "$(ratio "$zf" "$ff")"
printf '(ratio = ffmpeg time / zef time; above 1: zef is faster)\n'
printf 'noisered 0.3: %s s for 600 s, real-time factor %s\n' "$zn" \
    "$(awk -v a="$zn" 'BEGIN { printf "%.0f", 600 / a }')"
printf 'noisered peak RSS: %s KiB for 10 min, %s KiB for 2 min\n' "$rss_long" "$rss_short"
