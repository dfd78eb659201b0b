#!/usr/bin/env bash
# MPEG and DSD files through the zef program beside the peers, in one run:
# ten minutes of 44.1 kHz stereo encoded to MP3 (zef, lame) and MP2 (zef,
# twolame), decoded (zef to the null output, ffmpeg single-threaded, lame
# --decode, mpg123), the duration of a VBR file without a Xing frame (zefi -D,
# which scans every header, and ffprobe), and a minute of DSD64 stereo read to
# the null output. Each job runs REPEAT times (default 3), the best wall time
# counts. Prints each tool's time and its ratio to zef's.
#
#   bench/mp3_dsd_bench.sh [build-dir]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
repeat=${REPEAT:-3}
seconds=${SECONDS_OF_AUDIO:-600}
[[ -f $build/build.ninja ]] || cmake --preset release >/dev/null
cmake --build "$build" --target zef >/dev/null
zef=$(realpath "$build/zef")
for tool in ffmpeg ffprobe lame twolame mpg123; do
    command -v $tool >/dev/null || { echo "mp3_dsd_bench: $tool not found" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zef_mp3_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
ln -s "$zef" zefi
ffmpeg -v error -nostdin -y -f lavfi -i "anoisesrc=d=$seconds:c=pink:r=44100:a=0.2" \
    -af "pan=stereo|c0=c0|c1=0.7*c0" -c:a pcm_s16le in.wav
lame --quiet in.wav in.mp3
lame --quiet -t -V 4 in.wav vbr_no_xing.mp3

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
row() { # row JOB ZEF_TIME PEER PEER_TIME
    printf "%-34s zef %7.3f s   %-16s %7.3f s   peer/zef %.2f\n" "$1" "$2" "$3" "$4" \
        "$(awk -v a="$4" -v b="$2" 'BEGIN { print a / b }')"
}

time_job "$zef" in.wav out.mp3; z=$best
time_job lame --quiet in.wav peer.mp3; row "MP3 encoding (LAME defaults)" "$z" lame "$best"
time_job "$zef" in.wav out.mp2; z=$best
time_job twolame --quiet in.wav peer.mp2; row "MP2 encoding (twolame defaults)" "$z" twolame "$best"
time_job "$zef" in.mp3 -n; z=$best
time_job ffmpeg -v error -nostdin -threads 1 -filter_threads 1 -i in.mp3 -f null -
row "MP3 decoding" "$z" "ffmpeg" "$best"
time_job lame --quiet --decode in.mp3 /dev/null; row "MP3 decoding" "$z" "lame --decode" "$best"
time_job mpg123 -q -s in.mp3; row "MP3 decoding" "$z" "mpg123" "$best"
time_job ./zefi -D vbr_no_xing.mp3; z=$best
time_job ffprobe -v error -show_entries format=duration vbr_no_xing.mp3
row "VBR duration without Xing (scan)" "$z" ffprobe "$best"

dsd_seconds=60
"$zef" in.wav -b 1 in.dsf trim 0 $dsd_seconds rate 2822400 sdm 2>/dev/null
"$zef" in.dsf in.dff
time_job "$zef" in.dsf -n; z=$best
printf "%-34s zef %7.3f s   real time x%.0f\n" "DSF DSD64 stereo, ${dsd_seconds} s, to null" "$z" \
    "$(awk -v a=$dsd_seconds -v b="$z" 'BEGIN { print a / b }')"
time_job ffmpeg -v error -nostdin -threads 1 -i in.dsf -f null -
row "DSF reading (ffmpeg decodes to PCM)" "$z" ffmpeg "$best"
time_job "$zef" in.dff -n; z=$best
printf "%-34s zef %7.3f s   real time x%.0f\n" "DSDIFF DSD64 stereo, ${dsd_seconds} s, to null" "$z" \
    "$(awk -v a=$dsd_seconds -v b="$z" 'BEGIN { print a / b }')"
