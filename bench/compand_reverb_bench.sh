#!/usr/bin/env bash
# Ten minutes of 44.1 kHz stereo 16-bit WAV (speech-like bursts of a tone in
# noise) through zef's `compand 0.3,1 6:-70,-60,-20 -5 -90 0.2` (the manual's
# example, with its delay) and the same without delay, a three-band
# `mcompand`, and `reverb` with its defaults, against ffmpeg's compand with the
# same points, its mcompand with the same bands, and aecho (a comb-like echo,
# the nearest filter; it does far less work than reverb's 24 filters),
# single-threaded (-threads 1 -filter_threads 1). zef runs with -D (no
# dither: the ratio is of the effects and the I/O). One run each unless
# REPEAT is set; the best wall time counts. Prints a table with the ratios
# and reverb's real-time factor.
#
#   bench/compand_reverb_bench.sh [build-dir]   (default build/bench,
#                                                configured with the bench
#                                                preset when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
repeat=${REPEAT:-1}
[[ -f $build/build.ninja ]] || cmake --preset bench >/dev/null
cmake --build "$build" --target zef >/dev/null
zef=$build/zef
command -v ffmpeg >/dev/null || { echo "compand_reverb_bench: ffmpeg not found" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zef_compand_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work/in.wav" <<'EOF'
import sys
import wave
import numpy as np
n = 44100 * 600
t = np.arange(n) / 44100.0
rng = np.random.default_rng(1)
# Bursts rising and falling every few seconds, so that the envelope moves.
env = 0.02 + 0.5 * (0.5 + 0.5 * np.sin(2 * np.pi * 0.3 * t)) ** 3
x = env * (0.6 * np.sin(2 * np.pi * 440 * t) + 0.2 * rng.standard_normal(n))
s = np.clip(np.round(x * 32767), -32768, 32767).astype("<i2")
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(2)
    w.setsampwidth(2)
    w.setframerate(44100)
    w.writeframes(np.stack([s, np.roll(s, 100)], axis=1).tobytes())
EOF

results=()
best=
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
band1="0.005,0.1 6:-47,-40,-34,-34,-17,-33,0,0"
band2="0.003,0.05 6:-60,-40,-30,-20,0,-10"
band3="0.000625,0.0125 6:-47,-40,-34,-34,-15,-33,0,0"
ffpoints="-70/-70|-60/-20|0/0"

time_job "cp in.wav (106 MB)" cp "$in" "$work/copy.wav"
time_job "zef compand (delay 0.2)" "$zef" -D "$in" "$work/z_c.wav" \
    compand 0.3,1 6:-70,-60,-20 -5 -90 0.2
time_job "ffmpeg-1 compand (delay 0.2)" ff1 \
    -af "compand=attacks=0.3:decays=1:points=$ffpoints:soft-knee=6:gain=-5:volume=-90:delay=0.2" \
    "$work/f_c.wav"
time_job "zef compand (no delay)" "$zef" -D "$in" "$work/z_c0.wav" \
    compand 0.3,1 6:-70,-60,-20 -5 -90
time_job "ffmpeg-1 compand (no delay)" ff1 \
    -af "compand=attacks=0.3:decays=1:points=$ffpoints:soft-knee=6:gain=-5:volume=-90" \
    "$work/f_c0.wav"
time_job "zef mcompand 3 bands" "$zef" -D "$in" "$work/z_m.wav" \
    mcompand "$band1" 300 "$band2" 3000 "$band3"
time_job "ffmpeg-1 mcompand 3 bands" ff1 \
    -af "mcompand=args='0.005,0.1 6 -47/-40,-34/-34,-17/-33,0/0 300 | 0.003,0.05 6 -60/-40,-30/-20,0/-10 3000 | 0.000625,0.0125 6 -47/-40,-34/-34,-15/-33,0/0 20000'" \
    "$work/f_m.wav"
time_job "zef reverb" "$zef" -D "$in" "$work/z_r.wav" reverb
time_job "ffmpeg-1 aecho" ff1 -af "aecho=0.8:0.88:60:0.4" "$work/f_r.wav"

printf '%-32s %9s\n' job seconds
declare -A secs
for r in "${results[@]}"; do
    printf '%-32s %9s\n' "${r%%|*}" "${r##*|}"
    secs[${r%%|*}]=${r##*|}
done
ratio() { awk -v a="${secs[$1]}" -v b="${secs[$2]}" 'BEGIN { printf "%.2f", a / b }'; }
echo
echo "zef / ffmpeg-1 (below 1: zef faster)"
echo "  compand, delay 0.2:   $(ratio 'zef compand (delay 0.2)' 'ffmpeg-1 compand (delay 0.2)')"
echo "  compand, no delay:    $(ratio 'zef compand (no delay)' 'ffmpeg-1 compand (no delay)')"
echo "  mcompand, 3 bands:    $(ratio 'zef mcompand 3 bands' 'ffmpeg-1 mcompand 3 bands')"
echo "  reverb / aecho:       $(ratio 'zef reverb' 'ffmpeg-1 aecho')"
awk -v t="${secs['zef reverb']}" 'BEGIN { printf "reverb real-time factor: %.0f x (600 s of stereo in %.2f s)\n", 600 / t, t }'
