#!/usr/bin/env bash
# reverse of a 1 GiB file (stereo 32-bit, about 50 minutes at 44.1 kHz):
# wall time and peak resident set of zef against cat of the same bytes and
# ffmpeg's areverse filter (which holds the whole signal in memory) on a
# tenth of it. reverse keeps the signal in temporary files (here in a folder
# of the work area, through --temp), so its memory stays small and fixed.
# Checks the output frame by frame.
#
#   bench/reverse_bench.sh [build-dir]   (default build/bench, configured with
#                                         the bench preset when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
[[ -f $build/build.ninja ]] || cmake --preset bench >/dev/null
cmake --build "$build" --target zef >/dev/null
zef=$build/zef

work=$(mktemp -d "${TMPDIR:-/tmp}/zef_reverse_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"
head -c $((1 << 30)) /dev/urandom >"$work/in.s32"
head -c $(((1 << 30) / 80 * 8)) "$work/in.s32" >"$work/tenth.s32"

# measure NAME COMMAND...: wall seconds and peak resident set (MiB)
measure() {
    local name=$1
    shift
    /usr/bin/time -f "%e %M" -o "$work/time" "$@"
    read -r secs kib <"$work/time"
    printf '%-34s %8.2f s %10.1f MiB\n' "$name" "$secs" "$(awk -v k="$kib" 'BEGIN { print k / 1024 }')"
}

printf '%-34s %10s %14s\n' job wall "peak RSS"
measure "cat in.s32 (1 GiB)" sh -c "cat '$work/in.s32' >'$work/copy.s32'"
rm -f "$work/copy.s32"
measure "zef reverse (1 GiB)" "$zef" --temp "$work/tmp" -r 44100 -c 2 "$work/in.s32" \
    "$work/out.s32" reverse
if command -v ffmpeg >/dev/null; then
    measure "zef reverse (0.1 GiB)" "$zef" --temp "$work/tmp" -r 44100 -c 2 "$work/tenth.s32" \
        "$work/out_tenth.s32" reverse
    measure "ffmpeg areverse (0.1 GiB)" ffmpeg -v error -nostdin -y -threads 1 -f s32le \
        -ar 44100 -ac 2 -i "$work/tenth.s32" -af areverse -f s32le "$work/ff_tenth.s32"
    cmp -s "$work/out_tenth.s32" "$work/ff_tenth.s32" ||
        { echo "reverse_bench: zef and ffmpeg differ" >&2; exit 1; }
fi

/usr/bin/python3 - "$work/in.s32" "$work/out.s32" <<'PY'
import sys
import numpy as np
a = np.memmap(sys.argv[1], dtype="<i4", mode="r").reshape(-1, 2)
b = np.memmap(sys.argv[2], dtype="<i4", mode="r").reshape(-1, 2)
n = len(a)
assert len(b) == n, "lengths differ"
step = 1 << 24
for i in range(0, n, step):
    j = min(n, i + step)
    if not np.array_equal(b[i:j], a[n - j:n - i][::-1]):
        sys.exit("reverse_bench: frames %d..%d are not the input backwards" % (i, j))
print("output: the input's frames backwards, channel order kept")
PY
