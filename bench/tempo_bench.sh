#!/usr/bin/env bash
# Ten minutes of 44.1 kHz stereo 16-bit WAV (a sequence of chords with
# decaying notes over a little noise, a stand-in for music) through zef's
# `tempo 1.25` (full search), `tempo -q 1.25`, `stretch 1.25` and
# `bend 1,100,5`, timed in one run against ffmpeg's atempo=1.25,
# single-threaded (-threads 1 -filter_threads 1). zef runs with -D (ffmpeg
# does not dither). Each job runs REPEAT times (default 3) and the best wall
# time counts. Then, on the first 30 s at 0.8 and 1.25, the output lengths of
# both and how close their long-term spectra are (the samples cannot match:
# both place their segments by their own similarity search).
#
#   bench/tempo_bench.sh [build-dir]    (default build/bench, configured with
#                                        the bench preset when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
repeat=${REPEAT:-3}
[[ -f $build/build.ninja ]] || cmake --preset bench >/dev/null
cmake --build "$build" --target zef >/dev/null
zef=$build/zef
command -v ffmpeg >/dev/null || { echo "tempo_bench: ffmpeg not found" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zef_tempo_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work/in.wav" "$work/short.wav" <<'EOF'
import sys
import wave
import numpy as np
rate = 44100
rng = np.random.default_rng(3)
def chords(seconds):
    n = rate * seconds
    x = np.zeros((n, 2))
    t = np.arange(rate // 2) / rate
    env = np.exp(-t * 4)
    roots = [220, 246.94, 261.63, 293.66, 329.63, 196.0]
    for i, start in enumerate(range(0, n - rate // 2, rate // 4)):
        root = roots[(i // 4) % len(roots)]
        for ratio, pan in ((1, 0.3), (1.25, 0.7), (1.5, 0.5), (2, 0.4)):
            f = root * ratio * (1 + 0.002 * rng.standard_normal())
            note = 0.08 * env * np.sin(2 * np.pi * f * t + rng.uniform(0, 6.3))
            x[start:start + len(t), 0] += note * (1 - pan)
            x[start:start + len(t), 1] += note * pan
    x += 0.003 * rng.standard_normal(x.shape)
    return x
def write(path, x):
    s = np.clip(np.round(x * 32767), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(s.tobytes())
short = chords(30)
write(sys.argv[2], short)
write(sys.argv[1], np.tile(short, (20, 1)))
EOF

results=()
best=
time_job() {
    local name=$1 start end t
    shift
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
    results+=("$name|$best")
}

in=$work/in.wav
ff1() { ffmpeg -v error -nostdin -y -threads 1 -filter_threads 1 -i "$1" -af "$2" "$3"; }

time_job "cp in.wav (106 MB)" cp "$in" "$work/copy.wav"
time_job "zef -D tempo 1.25" "$zef" -D "$in" "$work/z.wav" tempo 1.25
time_job "zef -D tempo -q 1.25" "$zef" -D "$in" "$work/zq.wav" tempo -q 1.25
time_job "ffmpeg-1 atempo=1.25" ff1 "$in" atempo=1.25 "$work/f.wav"
time_job "zef -D stretch 1.25" "$zef" -D "$in" "$work/zs.wav" stretch 1.25
time_job "zef -D bend 1,100,5" "$zef" -D "$in" "$work/zb.wav" bend 1,100,5

printf '%-32s %8s %10s\n' job seconds real-time
for r in "${results[@]}"; do
    awk -v n="${r%%|*}" -v s="${r##*|}" 'BEGIN { printf "%-32s %8s %9.0fx\n", n, s, 600 / s }'
done
t() { for r in "${results[@]}"; do [[ ${r%%|*} == "$1" ]] && echo "${r##*|}"; done; }
ratio() {
    awk -v z="$(t "$2")" -v f="$(t "$3")" -v l="$1" \
        'BEGIN { printf "%-40s zef / ffmpeg time = %.2f\n", l, z / f }'
}
ratio "tempo 1.25 full search, atempo-1" "zef -D tempo 1.25" "ffmpeg-1 atempo=1.25"
ratio "tempo -q 1.25, atempo-1" "zef -D tempo -q 1.25" "ffmpeg-1 atempo=1.25"

short=$work/short.wav
for f in 0.8 1.25; do
    "$zef" -D "$short" "$work/zs_$f.wav" tempo "$f"
    ff1 "$short" "atempo=$f" "$work/fs_$f.wav"
done
/usr/bin/python3 - "$work" "$short" <<'EOF'
import sys
import wave
import numpy as np
w, short = sys.argv[1], sys.argv[2]
def load(path):
    with wave.open(path) as f:
        return np.frombuffer(f.readframes(f.getnframes()), "<i2").reshape(-1, 2).astype(float) / 32768
def spectrum(x):
    seg, acc, n = 4096, 0, 0
    win = np.hanning(seg)
    for at in range(0, len(x) - seg, seg // 2):
        acc = acc + np.abs(np.fft.rfft(x[at:at + seg, 0] * win)) ** 2
        n += 1
    return 10 * np.log10(acc / n + 1e-20)
src = load(short)
s0 = spectrum(src)
band = slice(int(100 / 44100 * 4096), int(5000 / 44100 * 4096))
for f in ("0.8", "1.25"):
    z, ff = load("%s/zs_%s.wav" % (w, f)), load("%s/fs_%s.wav" % (w, f))
    sz, sf = spectrum(z), spectrum(ff)
    print("factor %s: %d frames from %d (expected %d), ffmpeg %d; rms %.4f / %.4f (input %.4f)"
          % (f, len(z), len(src), int(len(src) / float(f) + 0.5), len(ff),
             np.sqrt((z ** 2).mean()), np.sqrt((ff ** 2).mean()), np.sqrt((src ** 2).mean())))
    print("  long-term spectrum 100 Hz-5 kHz, mean |dB difference|: zef-input %.2f, ffmpeg-input %.2f, zef-ffmpeg %.2f"
          % (np.abs(sz - s0)[band].mean(), np.abs(sf - s0)[band].mean(), np.abs(sz - sf)[band].mean()))
EOF
