#!/usr/bin/env bash
# Ten minutes of 44.1 kHz stereo 16-bit WAV (a tone in noise) through zef's
# `highpass 100`, `equalizer 1000 1q -6` and `-n stats`, timed in one run
# against ffmpeg's highpass, equalizer and astats filters, ffmpeg both
# single-threaded (-threads 1 -filter_threads 1) and with its default
# threads. zef runs with its automatic dither (the output is 16-bit) and
# with -D. Each job runs REPEAT times (default 5) and the best wall time
# counts. Prints a table with the ratios and checks that the filtered
# outputs of both programs agree (without dither, ffmpeg in double
# precision) to within one step.
#
#   bench/biquad_stats_bench.sh [build-dir]    (default build/bench,
#                                               configured with the bench
#                                               preset when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
repeat=${REPEAT:-5}
[[ -f $build/build.ninja ]] || cmake --preset bench >/dev/null
cmake --build "$build" --target zef >/dev/null
zef=$build/zef
command -v ffmpeg >/dev/null || { echo "biquad_stats_bench: ffmpeg not found" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zef_biquad_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work/in.wav" <<'EOF'
import sys
import wave
import numpy as np
n = 44100 * 600
t = np.arange(n) / 44100.0
rng = np.random.default_rng(1)
x = 0.3 * np.sin(2 * np.pi * 440 * t) + 0.05 * rng.standard_normal(n)
s = np.clip(np.round(x * 32767), -32768, 32767).astype("<i2")
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(2)
    w.setsampwidth(2)
    w.setframerate(44100)
    w.writeframes(np.stack([s, -s], axis=1).tobytes())
EOF

results=()
best=
# time_job NAME COMMAND...: best wall time of REPEAT runs, in seconds
time_job() {
    local name=$1 start end t
    shift
    best=
    for ((i = 0; i < repeat; ++i)); do
        start=$EPOCHREALTIME
        "$@" >/dev/null
        end=$EPOCHREALTIME
        t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
        if [[ -z $best ]] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then
            best=$t
        fi
    done
    results+=("$name|$best")
}

in=$work/in.wav
ff1() { ffmpeg -v error -nostdin -y -threads 1 -filter_threads 1 -i "$in" "$@"; }
ffn() { ffmpeg -v error -nostdin -y -i "$in" "$@"; }
stats_quiet() { "$zef" "$in" -n stats 2>/dev/null; }
astats1() { ff1 -af astats -f null - 2>/dev/null; }
astatsn() { ffn -af astats -f null - 2>/dev/null; }

time_job "cp in.wav (106 MB)" cp "$in" "$work/copy.wav"
time_job "zef highpass 100" "$zef" "$in" "$work/z_hp.wav" highpass 100
time_job "zef -D highpass 100" "$zef" -D "$in" "$work/zd_hp.wav" highpass 100
time_job "ffmpeg-1 highpass=f=100" ff1 -af highpass=f=100 "$work/f_hp.wav"
time_job "ffmpeg highpass=f=100" ffn -af highpass=f=100 "$work/fn_hp.wav"
time_job "zef equalizer 1000 1q -6" "$zef" "$in" "$work/z_eq.wav" equalizer 1000 1q -6
time_job "zef -D equalizer 1000 1q -6" "$zef" -D "$in" "$work/zd_eq.wav" equalizer 1000 1q -6
time_job "ffmpeg-1 equalizer" ff1 -af equalizer=f=1000:t=q:w=1:g=-6 "$work/f_eq.wav"
time_job "ffmpeg equalizer" ffn -af equalizer=f=1000:t=q:w=1:g=-6 "$work/fn_eq.wav"
time_job "zef -n stats" stats_quiet
time_job "ffmpeg-1 astats" astats1
time_job "ffmpeg astats" astatsn

printf '%-32s %8s\n' job seconds
for r in "${results[@]}"; do
    printf '%-32s %8s\n' "${r%%|*}" "${r##*|}"
done
t() { for r in "${results[@]}"; do [[ ${r%%|*} == "$1" ]] && echo "${r##*|}"; done; }
ratio() { # label zef-job ffmpeg-job
    awk -v z="$(t "$2")" -v f="$(t "$3")" -v l="$1" \
        'BEGIN { printf "%-44s ffmpeg / zef = %.2f\n", l, f / z }'
}
ratio "highpass, dithered, single-threaded ffmpeg" "zef highpass 100" "ffmpeg-1 highpass=f=100"
ratio "highpass, -D, single-threaded ffmpeg" "zef -D highpass 100" "ffmpeg-1 highpass=f=100"
ratio "highpass, dithered, ffmpeg's threads" "zef highpass 100" "ffmpeg highpass=f=100"
ratio "highpass, -D, ffmpeg's threads" "zef -D highpass 100" "ffmpeg highpass=f=100"
ratio "equalizer, dithered, single-threaded ffmpeg" "zef equalizer 1000 1q -6" "ffmpeg-1 equalizer"
ratio "equalizer, -D, single-threaded ffmpeg" "zef -D equalizer 1000 1q -6" "ffmpeg-1 equalizer"
ratio "equalizer, dithered, ffmpeg's threads" "zef equalizer 1000 1q -6" "ffmpeg equalizer"
ratio "equalizer, -D, ffmpeg's threads" "zef -D equalizer 1000 1q -6" "ffmpeg equalizer"
ratio "stats, single-threaded ffmpeg astats" "zef -n stats" "ffmpeg-1 astats"
ratio "stats, ffmpeg's threads astats" "zef -n stats" "ffmpeg astats"

# Without dither both programs round the same filter's output to 16 bits
# (ffmpeg computes in double only when asked: precision=f64).
ff1 -af highpass=f=100:precision=f64 "$work/f_hp.wav"
ff1 -af equalizer=f=1000:t=q:w=1:g=-6:precision=f64 "$work/f_eq.wav"
/usr/bin/python3 - "$work" <<'EOF'
import sys
import wave
import numpy as np
w = sys.argv[1]
def samples(name):
    with wave.open("%s/%s.wav" % (w, name)) as f:
        return np.frombuffer(f.readframes(f.getnframes()), "<i2").astype(np.int64)
for ours, theirs in (("zd_hp", "f_hp"), ("zd_eq", "f_eq")):
    a, b = samples(ours), samples(theirs)
    d = np.abs(a - b).max()
    print("%s against %s: %d samples, largest difference %d" % (ours, theirs, len(a), d))
    assert len(a) == len(b) and d <= 1
EOF
