#!/usr/bin/env bash
# Ten minutes of 44.1 kHz stereo 16-bit WAV converted to AIFF (16 and 24
# bits, the byte-swap path) and AIFF back to WAV by the zef program, ffmpeg
# (single-threaded) and sndfile-convert; and a WAV copied through a pipe
# between two zef programs in the native format (-p) against the same pipe
# carrying raw 32-bit samples. Each job runs REPEAT times (default 3) and the
# best wall time counts. Prints each tool's time relative to zef's.
#
#   bench/aiff_bench.sh [zef program]   (default build/release/zef)
set -euo pipefail
cd "$(dirname "$0")/.."
zef=$(realpath "${1:-build/release/zef}")
repeat=${REPEAT:-3}
for tool in ffmpeg sndfile-convert; do
    command -v $tool >/dev/null || { echo "aiff_bench: $tool not found" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zef_aiff_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
ffmpeg -v error -nostdin -y -f lavfi -i "anoisesrc=d=600:c=pink:r=44100:a=0.3" \
    -af "pan=stereo|c0=c0|c1=0.8*c0" -c:a pcm_s16le "$work/in.wav"
"$zef" "$work/in.wav" "$work/in.aiff"

best=
time_job() { # time_job COMMAND...: best wall time of REPEAT runs, in seconds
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
ff() { ffmpeg -v error -nostdin -y -threads 1 -filter_threads 1 -i "$1" -c:a "$2" "$3"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

printf '%-22s %9s %9s %9s %9s %9s\n' job zef ffmpeg sndfile ff/zef sf/zef
# job NAME IN OUT ZEF-BITS FFMPEG-CODEC SNDFILE-OPTION
job() {
    local name=$1 in=$2 out=$3 bits=$4 codec=$5 sfopt=$6 tz tf ts
    time_job "$zef" -D "$in" -b "$bits" "$work/zef.$out"
    tz=$best
    time_job ff "$in" "$codec" "$work/ff.$out"
    tf=$best
    time_job sndfile-convert "$sfopt" "$in" "$work/sf.$out"
    ts=$best
    printf '%-22s %8ss %8ss %8ss %9s %9s\n' "$name" "$tz" "$tf" "$ts" "$(ratio "$tf" "$tz")" \
        "$(ratio "$ts" "$tz")"
}
job "WAV s16 -> AIFF s16" "$work/in.wav" aiff 16 pcm_s16be -pcm16
job "WAV s16 -> AIFF s24" "$work/in.wav" aiff 24 pcm_s24be -pcm24
job "AIFF s16 -> WAV s16" "$work/in.aiff" wav 16 pcm_s16le -pcm16

# The native pipe against raw 32-bit samples through the same pipe.
time_job bash -c "'$zef' '$work/in.wav' -p | '$zef' -p -D -b 16 '$work/pipe.wav'"
tp=$best
time_job bash -c "'$zef' '$work/in.wav' -t s32 - | '$zef' -t s32 -r 44100 -c 2 - -D -b 16 '$work/raw.wav'"
tr=$best
printf '%-22s %8ss %-9s %8ss %19s\n' "pipe: zef -p" "$tp" "raw s32" "$tr" \
    "zef/raw $(ratio "$tp" "$tr")"
pcm() { "$zef" "$1" -D -t s16 - | md5sum; }
[[ $(pcm "$work/pipe.wav") == $(pcm "$work/in.wav") ]] ||
    echo "aiff_bench: the native pipe changed the samples" >&2
