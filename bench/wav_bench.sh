#!/usr/bin/env bash
# Five minutes of 44.1 kHz stereo 16-bit WAV converted through libzef's WAV
# handler (bench/wav_convert), ffmpeg and sndfile-convert, single-threaded:
# 16-bit to 24-bit, 16-bit to float, float to 16-bit, IMA ADPCM encoding
# and decoding. Each job runs REPEAT times (default 3) and the best wall time
# counts. Prints a table with each tool's time relative to zef's.
#
#   bench/wav_bench.sh [build-dir]   (default build/wav-bench, a release build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/wav-bench}
repeat=${REPEAT:-3}
[[ -f $build/build.ninja ]] ||
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEF_BENCH=ON -DZEF_TESTS=OFF >/dev/null
cmake --build "$build" --target wav_convert >/dev/null
convert=$build/bench/wav_convert
for tool in ffmpeg sndfile-convert; do
    command -v $tool >/dev/null || { echo "wav_bench: $tool not found" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zef_wav_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
ffmpeg -v error -nostdin -y -f lavfi -i "anoisesrc=d=300:c=pink:r=44100:a=0.3" \
    -af "pan=stereo|c0=c0|c1=0.8*c0" -c:a pcm_s16le "$work/in.wav"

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

printf '%-22s %9s %9s %9s %9s %9s\n' job zef ffmpeg sndfile ff/zef sf/zef
# job NAME IN ZEF-ENCODING ZEF-BITS FFMPEG-CODEC SNDFILE-OPTION OUT-STEM
job() {
    local name=$1 in=$2 enc=$3 bits=$4 codec=$5 sfopt=$6 out=$7 tz tf ts
    time_job "$convert" "$in" "$work/$out.zef.wav" "$enc" "$bits"
    tz=$best
    time_job ff "$in" "$codec" "$work/$out.ff.wav"
    tf=$best
    time_job sndfile-convert "$sfopt" "$in" "$work/$out.sf.wav"
    ts=$best
    printf '%-22s %8ss %8ss %8ss %9.2f %9.2f\n' "$name" "$tz" "$tf" "$ts" \
        "$(awk -v a="$tf" -v b="$tz" 'BEGIN { print a / b }')" \
        "$(awk -v a="$ts" -v b="$tz" 'BEGIN { print a / b }')"
}
job "s16 -> s24" "$work/in.wav" signed 24 pcm_s24le -pcm24 s24
job "s16 -> f32" "$work/in.wav" float 32 pcm_f32le -float32 f32
job "f32 -> s16" "$work/f32.zef.wav" signed 16 pcm_s16le -pcm16 back16
job "s16 -> IMA ADPCM" "$work/in.wav" ima 4 adpcm_ima_wav -ima-adpcm ima
job "IMA ADPCM -> s16" "$work/ima.sf.wav" signed 16 pcm_s16le -pcm16 ima16

# 16-bit to float and back gives the input again.
pcm() { ffmpeg -v error -nostdin -i "$1" -f s16le - | md5sum; }
[[ $(pcm "$work/back16.zef.wav") == $(pcm "$work/in.wav") ]] ||
    echo "wav_bench: float round trip of zef differs from the input" >&2
