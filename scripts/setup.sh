# Shared by scripts/demo and scripts/test: installs missing Debian packages.
# Sourced, not run.

# Runs apt-get as root, through sudo when we are not root.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    else
        sudo "$@"
    fi
}

# Installs those of the named packages that are not installed yet.
install_missing() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$package")
        fi
    done
    if [ "${#missing[@]}" -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        as_root apt-get update -q
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
    fi
}

# One list per purpose.
# Building the programs: the senders (ALSA), unwarble (libsndfile, CLI11, nlohmann's JSON).
BUILD_PACKAGES=(cmake ninja-build g++ make pkg-config libasound2-dev libsndfile1-dev libcli11-dev nlohmann-json3-dev)
# The tests, benchmarks and fuzzers on top: GoogleTest and Benchmark, clang (its sanitizer
# and fuzzer runtime comes with clang_runtime_package), the audio servers of the live
# tests, sox (FLAC through libsox-fmt-base) for recordings, the Windows cross build and
# Wine, and what scripts/mingw-libsndfile needs to build libsndfile for Windows from
# Debian's source package (dpkg-dev for apt-get source, python3).
# librsvg2-bin renders unwarble's pictures in their tests; the Arduino package's tests build
# sketches with Debian's arduino-builder and AVR core (arduino-core-avr). The live tests run private
# PulseAudio and PipeWire servers; ALSA's PipeWire plugin (pipewire-alsa) conflicts with
# pulseaudio, so tests/pipewire_rig.sh downloads and unpacks it into the build tree.
TEST_PACKAGES=(libgtest-dev libbenchmark-dev googletest clang
    pulseaudio pulseaudio-utils libasound2-plugins pipewire pipewire-bin wireplumber dbus-daemon
    sox libsox-fmt-base librsvg2-bin arduino-builder arduino-core-avr
    g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev python3)
# The device's side: the bootloader and the example applications for the ATmega328P
# (avr-gcc, its binutils and avr-libc), and devicesim, the simulated board (simavr, libelf);
# the release build makes them where it finds these. Its tests resample with ffmpeg too.
DEVICE_PACKAGES=(gcc-avr binutils-avr avr-libc libsimavr-dev libelf-dev ffmpeg)
# What scripts/package and its tests need: package tools, manual pages, the zip's tests.
PACKAGE_PACKAGES=(dpkg-dev file lintian groff-base man-db unzip)
# The web sender's build, and what its tests run on: Node.js and headless Chromium.
# NodeSource's nodejs carries npm and conflicts with Debian's npm package, so npm is
# only installed where the command is missing.
WEB_BUILD_PACKAGES=(emscripten)
WEB_TEST_PACKAGES=(chromium nodejs)
if ! command -v npm >/dev/null 2>&1; then
    WEB_TEST_PACKAGES+=(npm)
fi

# The sanitizer and fuzzer runtime of the clang that is installed (the one `clang` runs),
# whatever its version.
clang_runtime_package() {
    local major
    major="$(clang -dumpversion)"
    echo "libclang-rt-${major%%.*}-dev"
}
