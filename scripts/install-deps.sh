#!/usr/bin/env bash
# Installs, with apt-get and only when missing, every Debian package zef needs
# to build, test and benchmark.
set -euo pipefail

packages=(
    # toolchain
    cmake ninja-build g++ clang pkg-config googletest libgtest-dev libbenchmark-dev
    # libraries zef links
    libflac-dev libmad0-dev libmp3lame-dev libtwolame-dev libid3tag0-dev libogg-dev
    libvorbis-dev libgsm1-dev libpng-dev zlib1g-dev libwavpack-dev libspandsp-dev
    libopusfile-dev libopusenc-dev libopus-dev libebur128-dev libasound2-dev libpulse-dev
    # oracles the tests and benchmarks compare against
    libsndfile1-dev sndfile-programs libsamplerate0-dev samplerate-programs ffmpeg
    flac lame mpg123 twolame vorbis-tools wavpack opus-tools python3-numpy python3-scipy
    pulseaudio pulseaudio-utils
    # the OSS device emulated over ALSA for the device tests (libaoss.so)
    alsa-oss
    # FFT speed reference for bench/fft_bench only (never linked into libzef)
    libfftw3-dev
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
