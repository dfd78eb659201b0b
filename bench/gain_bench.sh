#!/usr/bin/env bash
# Ten minutes of 44.1 kHz stereo 16-bit raw audio through zef's `vol 0.5`
# and `gain -n` (two passes over a temporary file), timed against ffmpeg's
# volume filter (and, for normalising, its volumedetect pass followed by a
# volume pass, which is how ffmpeg normalises), single-threaded, without
# dither on either side. Each job runs REPEAT times (default 5) and the best
# wall time counts. Prints a table with the ratios and checks the outputs.
#
#   bench/gain_bench.sh [build-dir]    (default build/bench, configured with
#                                       the bench preset when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
repeat=${REPEAT:-5}
[[ -f $build/build.ninja ]] || cmake --preset bench >/dev/null
cmake --build "$build" --target zef >/dev/null
zef=$build/zef
command -v ffmpeg >/dev/null || { echo "gain_bench: ffmpeg not found" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zef_gain_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
# A 1 kHz tone at half scale with a little noise, so that normalising has
# about 6 dB to gain.
/usr/bin/python3 - "$work/in.s16" <<'EOF'
import sys
import numpy as np
n = 44100 * 600
t = np.arange(n) / 44100.0
rng = np.random.default_rng(1)
x = 0.5 * np.sin(2 * np.pi * 1000 * t) + rng.uniform(-0.001, 0.001, n)
s = np.round(x * 32767).astype("<i2")
np.stack([s, -s], axis=1).tofile(sys.argv[1])
EOF

results=()
best=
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

# -V1: normalising to full scale at 32 bits rounds a few peaks one step past
# 16-bit full scale, which the output stage reports as clipping.
zef_run() { "$zef" -q -V1 -D -r 44100 -c 2 "$work/in.s16" "$@"; }
ff() {
    ffmpeg -v error -nostdin -y -threads 1 -filter_threads 1 -f s16le -ar 44100 -ac 2 \
        -i "$work/in.s16" "$@"
}
ff_norm() {
    local peak
    peak=$(ffmpeg -v info -nostdin -threads 1 -filter_threads 1 -f s16le -ar 44100 -ac 2 \
        -i "$work/in.s16" -af volumedetect -f null - 2>&1 |
        sed -n 's/.*max_volume: \(-*[0-9.]*\) dB/\1/p')
    ff -af "volume=$(awk -v p="$peak" 'BEGIN { printf "%.4f", -p }')dB" -f s16le "$work/ff_n.s16"
}

time_job "cat in.s16 (106 MB)" cp "$work/in.s16" "$work/copy.s16"
time_job "zef vol 0.5" zef_run "$work/zef_v.s16" vol 0.5
time_job "ffmpeg volume=0.5" ff -af volume=0.5 -f s16le "$work/ff_v.s16"
time_job "zef gain -n" zef_run "$work/zef_n.s16" gain -n
time_job "ffmpeg volumedetect + volume" ff_norm

printf '%-32s %8s\n' job seconds
for r in "${results[@]}"; do
    printf '%-32s %8s\n' "${r%%|*}" "${r##*|}"
done
t() { for r in "${results[@]}"; do [[ ${r%%|*} == "$1" ]] && echo "${r##*|}"; done; }
awk -v z="$(t 'zef vol 0.5')" -v f="$(t 'ffmpeg volume=0.5')" \
    'BEGIN { printf "vol 0.5: ffmpeg / zef = %.2f\n", f / z }'
awk -v z="$(t 'zef gain -n')" -v f="$(t 'ffmpeg volumedetect + volume')" \
    'BEGIN { printf "gain -n: ffmpeg / zef = %.2f\n", f / z }'

# The outputs agree to within one step (zef truncates at 32 bits, then rounds
# to 16; ffmpeg rounds once), and normalising reaches full scale.
/usr/bin/python3 - "$work" <<'EOF'
import sys
import numpy as np
w = sys.argv[1]
x = np.fromfile(w + "/in.s16", "<i2").astype(np.int64)
for name in ("zef_v", "ff_v"):
    y = np.fromfile("%s/%s.s16" % (w, name), "<i2").astype(np.int64)
    d = np.abs(y - x / 2).max()
    print("%s: %d samples, largest distance from x/2 %.1f" % (name, len(y), d))
    assert len(y) == len(x) and d <= 1
for name in ("zef_n", "ff_n"):
    y = np.fromfile("%s/%s.s16" % (w, name), "<i2")
    print("%s: peak %d" % (name, np.abs(y.astype(np.int64)).max()))
EOF
