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
TEST_PACKAGES=(libgtest-dev libbenchmark-dev clang libclang-rt-14-dev
    pulseaudio pulseaudio-utils libasound2-plugins
    g++-mingw-w64-x86-64-posix googletest wine wine64)
# unwarble reads recordings with libsndfile and parses its command line with CLI11; its
# tests make impaired recordings with sox (FLAC through libsox-fmt-base).
BUILD_PACKAGES+=(libsndfile1-dev libcli11-dev)
TEST_PACKAGES+=(sox libsox-fmt-base)
