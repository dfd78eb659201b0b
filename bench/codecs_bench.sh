#!/usr/bin/env bash
# Ten minutes of 44.1 kHz stereo 16-bit audio encoded and decoded by zef's
# FLAC, Ogg Vorbis and WavPack handlers and, in the same run, by each
# library's own program (flac, oggenc/oggdec, wavpack/wvunpack), ffmpeg
# (-threads 1) and, for FLAC decoding, sndfile-convert. Each job runs REPEAT
# times (default 2) and the best wall time counts. Prints each job's times
# and every peer's time relative to zef's (above 1: zef is faster).
#
#   bench/codecs_bench.sh [build-dir]   (default build/codecs-bench, a release build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/codecs-bench}
repeat=${REPEAT:-2}
[[ -f $build/build.ninja ]] ||
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEF_TESTS=OFF >/dev/null
cmake --build "$build" --target zef >/dev/null
zef=$build/zef
for tool in flac oggenc oggdec wavpack wvunpack ffmpeg sndfile-convert; do
    command -v $tool >/dev/null || { echo "codecs_bench: $tool not found" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zef_codecs_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Pink noise with a tone on top: neither silence nor white noise.
ffmpeg -v error -nostdin -y -f lavfi -i "anoisesrc=d=600:c=pink:r=44100:a=0.25" \
    -f lavfi -i "sine=f=440:d=600:r=44100" \
    -filter_complex "[0][1]amix=inputs=2:weights=1 0.3,pan=stereo|c0=c0|c1=0.8*c0" \
    -c:a pcm_s16le "$work/in.wav"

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
ff() { ffmpeg -v error -nostdin -y -threads 1 -filter_threads 1 "$@"; }

# row NAME ZEF-COMMAND -- PEER-NAME PEER-COMMAND -- ...
row() {
    local name=$1 tz label
    shift
    local -a cmd=()
    while [[ $1 != -- ]]; do cmd+=("$1"); shift; done
    shift
    time_job "${cmd[@]}"
    tz=$best
    printf '%-26s zef %7ss' "$name" "$tz"
    while (($#)); do
        label=$1
        shift
        cmd=()
        while (($#)) && [[ $1 != -- ]]; do cmd+=("$1"); shift; done
        (($#)) && shift
        time_job "${cmd[@]}"
        printf '   %s %7ss (%.2f)' "$label" "$best" "$(awk -v a="$best" -v b="$tz" 'BEGIN { print a / b }')"
    done
    printf '\n'
}

w=$work
row "FLAC encode, level 8" "$zef" -q "$w/in.wav" "$w/z8.flac" -- \
    "flac -8" flac -s -f -8 "$w/in.wav" -o "$w/f8.flac" -- \
    "ffmpeg" ff -i "$w/in.wav" -c:a flac -compression_level 8 "$w/ff8.flac"
row "FLAC encode, level 5" "$zef" -q "$w/in.wav" -C 5 "$w/z5.flac" -- \
    "flac -5" flac -s -f -5 "$w/in.wav" -o "$w/f5.flac"
row "FLAC decode" "$zef" -q "$w/f8.flac" "$w/zd.wav" -- \
    "flac -d" flac -s -f -d "$w/f8.flac" -o "$w/fd.wav" -- \
    "sndfile-convert" sndfile-convert "$w/f8.flac" "$w/sd.wav" -- \
    "ffmpeg" ff -i "$w/f8.flac" "$w/ffd.wav"
row "Vorbis encode, quality 3" "$zef" -q "$w/in.wav" "$w/z.ogg" -- \
    "oggenc -q 3" oggenc -Q -q 3 "$w/in.wav" -o "$w/o.ogg" -- \
    "ffmpeg libvorbis" ff -i "$w/in.wav" -c:a libvorbis -q:a 3 "$w/ff.ogg"
row "Vorbis decode" "$zef" -q "$w/o.ogg" "$w/zo.wav" -- \
    "oggdec" oggdec -Q "$w/o.ogg" -o "$w/od.wav" -- \
    "ffmpeg" ff -i "$w/o.ogg" "$w/ffo.wav"
row "WavPack encode, very high" "$zef" -q "$w/in.wav" "$w/z.wv" -- \
    "wavpack -hh" wavpack -q -y -hh "$w/in.wav" -o "$w/hh.wv" -- \
    "wavpack" wavpack -q -y "$w/in.wav" -o "$w/d.wv" -- \
    "ffmpeg" ff -i "$w/in.wav" -c:a wavpack "$w/ff.wv"
row "WavPack decode" "$zef" -q "$w/hh.wv" "$w/zw.wav" -- \
    "wvunpack" wvunpack -q -y "$w/hh.wv" -o "$w/wu.wav" -- \
    "ffmpeg" ff -i "$w/hh.wv" "$w/ffw.wav"

# The lossless ones decode to the input, and our files to theirs.
pcm() { ffmpeg -v error -nostdin -i "$1" -f s16le - | md5sum; }
want=$(pcm "$w/in.wav")
for f in z8.flac z5.flac zd.wav z.wv zw.wav; do
    [[ $(pcm "$w/$f") == "$want" ]] || echo "codecs_bench: $f differs from the input" >&2
done
[[ $(pcm "$w/zo.wav") == $(pcm "$w/od.wav") ]] ||
    echo "codecs_bench: zef and oggdec decode the Vorbis file differently" >&2
ls -l "$w"/z8.flac "$w"/f8.flac "$w"/z5.flac "$w"/f5.flac "$w"/z.ogg "$w"/o.ogg "$w"/z.wv "$w"/hh.wv |
    awk '{ n = split($NF, part, "/"); printf "%-10s %12d bytes\n", part[n], $5 }'
