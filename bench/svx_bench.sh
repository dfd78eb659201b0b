#!/usr/bin/env bash
# Ten minutes of 44.1 kHz stereo 8SVX (channels one after another in the
# body) read and written to WAV by the zef program and by sndfile-convert.
# (libsndfile reads a stereo body as interleaved; the work is the same.)
# Each job runs REPEAT times (default 3) and the best wall time counts.
# Prints sndfile-convert's time relative to zef's.
#
#   bench/svx_bench.sh [zef program]   (default build/release/zef)
set -euo pipefail
cd "$(dirname "$0")/.."
zef=$(realpath "${1:-build/release/zef}")
repeat=${REPEAT:-3}
command -v sndfile-convert >/dev/null || { echo "svx_bench: sndfile-convert not found" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zef_svx_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
ffmpeg -v error -nostdin -y -f lavfi -i "anoisesrc=d=600:c=pink:r=44100:a=0.3" \
    -af "pan=stereo|c0=c0|c1=0.8*c0" -c:a pcm_s16le "$work/in.wav"
"$zef" "$work/in.wav" -b 8 "$work/in.8svx" 2>/dev/null

best=
time_job() { # time_job COMMAND...: best wall time of REPEAT runs, in seconds
    local start end t
    best=
    for ((i = 0; i < repeat; ++i)); do
        start=$EPOCHREALTIME
        "$@" >/dev/null 2>&1
        end=$EPOCHREALTIME
        t=$(echo "$end - $start" | bc -l)
        if [[ -z $best ]] || (($(echo "$t < $best" | bc -l))); then best=$t; fi
    done
}

time_job "$zef" "$work/in.8svx" -b 16 "$work/zef.wav"
zef_t=$best
time_job sndfile-convert -pcm16 "$work/in.8svx" "$work/sf.wav"
sf_t=$best
printf "8svx read (600 s stereo): zef %.3f s, sndfile-convert %.3f s (%.2fx zef's time)\n" \
    "$zef_t" "$sf_t" "$(echo "$sf_t / $zef_t" | bc -l)"
