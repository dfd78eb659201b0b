#!/usr/bin/env bash
# Compares two builds of zef on the same jobs in one run: user-space
# instructions (perf stat; steady on a loaded machine) and the best wall time
# of REPEAT runs (default 3), jobs alternating between the builds.
#
#   bench/before_after.sh OLD-ZEF NEW-ZEF [input.wav]
# Without an input, five minutes of stereo 44.1 kHz 16-bit pink noise.
set -euo pipefail
old=$1 new=$2
repeat=${REPEAT:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/zef_before_after.XXXXXX")
trap 'rm -rf "$work"' EXIT
in=${3:-$work/in.wav}
[[ -f $in ]] || ffmpeg -v error -nostdin -y -f lavfi -i "anoisesrc=d=300:c=pink:r=44100:a=0.3" \
    -af "pan=stereo|c0=c0|c1=0.8*c0" -c:a pcm_s16le "$in"
"$new" "$in" -b 24 -r 96k "$work/hi.wav"

jobs=(
    "copy s16|$in $work/o.wav"
    "s16 -> s24|$in -b 24 $work/o.wav"
    "s16 -> f32|$in -e float -b 32 $work/o.wav"
    "s24 96k -> s16 44.1k|$work/hi.wav -b 16 -r 44100 $work/o.wav"
    "rate 48k|$in $work/o.wav rate 48k"
    "rate -v 96k|$in $work/o.wav rate -v 96k"
    "IMA ADPCM|$in -e ima-adpcm $work/o.wav"
)
count() { perf stat -x, -e instructions:u "$@" 2>&1 >/dev/null | awk -F, '/instructions/ { print $1 }'; }
wall() {
    local best= s e t
    for ((i = 0; i < repeat; ++i)); do
        s=$EPOCHREALTIME; "$@" >/dev/null 2>&1; e=$EPOCHREALTIME
        t=$(awk -v a="$s" -v b="$e" 'BEGIN { printf "%.3f", b - a }')
        [[ -z $best ]] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }' && best=$t
    done
    echo "$best"
}
printf '%-22s %14s %14s %7s %8s %8s %7s\n' job old-instr new-instr new/old old-s new-s new/old
for j in "${jobs[@]}"; do
    name=${j%%|*}; read -r -a args <<<"${j#*|}"
    io=$(count "$old" "${args[@]}"); in_=$(count "$new" "${args[@]}")
    wo=$(wall "$old" "${args[@]}"); wn=$(wall "$new" "${args[@]}")
    printf '%-22s %14s %14s %7.3f %8s %8s %7.2f\n' "$name" "$io" "$in_" \
        "$(awk -v a="$in_" -v b="$io" 'BEGIN { print a / b }')" "$wo" "$wn" \
        "$(awk -v a="$wn" -v b="$wo" 'BEGIN { print a / b }')"
done
