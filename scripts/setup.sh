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

# What it takes to build the two programs.
BUILD_PACKAGES=(cmake ninja-build g++ make pkg-config libasound2-dev)
# What the tests, benchmarks and the fuzzer need on top.
# The fuzzer's runtime comes with clang_runtime_package. The live tests run private
# PulseAudio and PipeWire servers; ALSA's PipeWire plugin (pipewire-alsa) conflicts with
# pulseaudio, so tests/pipewire_rig.sh downloads and unpacks it into the build tree.
TEST_PACKAGES=(libgtest-dev libbenchmark-dev clang
    pulseaudio pulseaudio-utils libasound2-plugins
    pipewire pipewire-bin wireplumber dbus-daemon
    g++-mingw-w64-x86-64-posix googletest wine wine64)
# libsndfile: Debian's for Linux; for Windows scripts/mingw-libsndfile builds it from
# Debian's source package (apt-get source needs dpkg-dev, its DLL build python3).
BUILD_PACKAGES+=(libsndfile1-dev)
TEST_PACKAGES+=(dpkg-dev python3)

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

# What scripts/package and its tests need: package tools, manual pages, the zip's tests.
PACKAGE_PACKAGES=(dpkg-dev file lintian groff-base man-db unzip)

# unwarble reads recordings with libsndfile and parses its command line with CLI11; its
# tests make impaired recordings with sox (FLAC through libsox-fmt-base).
BUILD_PACKAGES+=(libcli11-dev)
TEST_PACKAGES+=(sox libsox-fmt-base)
