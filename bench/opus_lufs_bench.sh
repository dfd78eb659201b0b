#!/usr/bin/env bash
# Opus and R128 in one run: two minutes of 48 kHz stereo encoded by zef and
# opusenc and ffmpeg (libopus, -threads 1) at 128 kbit/s and decoded by zef,
# opusdec and ffmpeg; ten minutes of 44.1 kHz stereo measured by `zef -n
# lufs` and by ffmpeg's ebur128 filter with true peak. The best of REPEAT
# (default 2) wall times counts; each peer's time relative to zef's is
# printed (above 1: zef is faster).
#
#   bench/opus_lufs_bench.sh [build-dir]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
repeat=${REPEAT:-2}
cmake --build "$build" --target zef >/dev/null
zef=$build/zef
work=$(mktemp -d "${TMPDIR:-/tmp}/zef_opus_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
ffmpeg -v error -nostdin -y -f lavfi -i "anoisesrc=d=600:c=pink:r=44100:a=0.25" \
    -f lavfi -i "sine=f=440:d=600:r=44100" \
    -filter_complex "[0][1]amix=inputs=2:weights=1 0.3,pan=stereo|c0=c0|c1=0.8*c0" \
    -c:a pcm_s16le "$work/in.wav"
ffmpeg -v error -nostdin -y -i "$work/in.wav" -t 120 -ar 48000 -c:a pcm_s16le "$work/in48.wav"

best() { # best wall time of a command, in seconds
    local b=
    for ((i = 0; i < repeat; ++i)); do
        local s=$(date +%s.%N)
        bash -c "$1" >/dev/null 2>&1
        local t=$(echo "$(date +%s.%N) - $s" | bc)
        [[ -z $b ]] || (( $(echo "$t < $b" | bc) )) && b=$t
    done
    echo "$b"
}
row() { # label zef-command peer-label peer-command ...
    local label=$1 ours=$(best "$2"); shift 2
    printf '%-14s zef %6.2fs' "$label" "$ours"
    while (($#)); do
        local t=$(best "$2")
        printf '   %s %6.2fs (%.2f)' "$1" "$t" "$(echo "$t / $ours" | bc -l)"
        shift 2
    done
    echo
}
w=$work
row "opus encode" "$zef $w/in48.wav -C 128 $w/z.opus" \
    opusenc "opusenc --quiet --bitrate 128 $w/in48.wav $w/o.opus" \
    ffmpeg "ffmpeg -v error -nostdin -y -threads 1 -i $w/in48.wav -c:a libopus -b:a 128k $w/f.opus"
row "opus decode" "$zef $w/o.opus -t s16 $w/z.raw" \
    opusdec "opusdec --quiet $w/o.opus $w/o.raw" \
    ffmpeg "ffmpeg -v error -nostdin -y -threads 1 -i $w/o.opus -f s16le $w/f.raw"
row "lufs 10 min" "$zef $w/in.wav -n lufs" \
    ffmpeg "ffmpeg -nostdin -threads 1 -filter_threads 1 -i $w/in.wav -af ebur128=peak=true -f null -"
