#!/usr/bin/env bash
# Ten minutes of 44.1 kHz stereo 16-bit raw audio converted to 32-bit float
# and back through libzef (examples/raw_convert), timed against cat of the
# same bytes and ffmpeg's own PCM conversion, single-threaded. Each job runs
# REPEAT times (default 5) and the best wall time counts. Prints a table and
# checks that both round trips give the input back.
#
#   bench/raw_bench.sh [build-dir]     (default build/bench, configured with
#                                       the bench preset when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
repeat=${REPEAT:-5}
[[ -f $build/build.ninja ]] || cmake --preset bench >/dev/null
cmake --build "$build" --target raw_convert >/dev/null
convert=$build/raw_convert
command -v ffmpeg >/dev/null || { echo "raw_bench: ffmpeg not found" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zef_raw_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
bytes=$((44100 * 600 * 2 * 2))
head -c "$bytes" /dev/urandom >"$work/in.s16"

best=0
# time_job NAME COMMAND...: best wall time of REPEAT runs, in seconds
time_job() {
    local name=$1 start end t
    shift
    best=
    for ((i = 0; i < repeat; ++i)); do
        start=$EPOCHREALTIME
        "$@"
        end=$EPOCHREALTIME
        t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
        if [[ -z $best ]] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then
            best=$t
        fi
    done
    results+=("$name|$best")
}

cat_to() { cat "$1" >"$2"; }
ff() {
    ffmpeg -v error -nostdin -y -threads 1 -filter_threads 1 -f "$1" -ar 44100 -ac 2 -i "$2" \
        -f "$3" "$4"
}

results=()
time_job "cat in.s16 (106 MB)" cat_to "$work/in.s16" "$work/copy.s16"
time_job "zef s16 -> f32" "$convert" "$work/in.s16" s16 "$work/zef.f32" f32 44100 2
time_job "ffmpeg s16 -> f32" ff s16le "$work/in.s16" f32le "$work/ff.f32"
time_job "cat mid.f32 (212 MB)" cat_to "$work/zef.f32" "$work/copy.f32"
time_job "zef f32 -> s16" "$convert" "$work/zef.f32" f32 "$work/zef.s16" s16 44100 2
time_job "ffmpeg f32 -> s16" ff f32le "$work/ff.f32" s16le "$work/ff.s16"

cmp -s "$work/zef.f32" "$work/ff.f32" || echo "raw_bench: zef and ffmpeg float files differ" >&2
cmp -s "$work/in.s16" "$work/zef.s16" || { echo "raw_bench: zef round trip differs" >&2; exit 1; }
cmp -s "$work/in.s16" "$work/ff.s16" || echo "raw_bench: ffmpeg round trip differs" >&2

# Each conversion is compared with cat of its own input file.
printf '%-24s %9s %10s %9s\n' job seconds "MB in/s" "x cat"
base=
for r in "${results[@]}"; do
    name=${r%|*} t=${r#*|}
    [[ $name == cat* ]] && base=$t
    [[ $name == *s16\ -\>* || $name == cat\ in* ]] && size=$bytes || size=$((bytes * 2))
    awk -v n="$name" -v t="$t" -v b="$base" -v s="$size" \
        'BEGIN { printf "%-24s %9.3f %10.0f %9.2f\n", n, t, s / 1e6 / t, t / b }'
done
