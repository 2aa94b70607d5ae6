#!/usr/bin/env bash
# Installs the packages that scripts/package put into dist/ as a user would, and runs
# the installed programs:
# - the .deb: lintian, apt-get install, the programs from the PATH, every manual page
#   through man, the Arduino package through Debian's arduino-builder, and apt-get
#   remove, which must leave none of its files behind;
# - the Windows zip: unpacked into an empty folder, every program run from there under
#   Wine, with nothing but the zip's own files and Windows' DLLs to load.
# Needs root or sudo for apt-get. Prints a closing "packages: N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
. scripts/setup.sh
shopt -s nullglob

repo="$PWD"
work="$(mktemp -d)"
passed=0
failed=0
installed=0

cleanup() {
    if [ "$installed" -eq 1 ]; then
        as_root apt-get remove -y -q warble >/dev/null 2>&1
    fi
    if [ -n "${WINEPREFIX:-}" ]; then
        wineserver -k 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# check DESCRIPTION COMMAND...: one test; prints the command's output when it fails.
check() {
    local what="$1"
    shift
    local output
    if output="$("$@" 2>&1)"; then
        echo "ok: $what"
        passed=$((passed + 1))
    else
        echo "FAILED: $what"
        [ -z "$output" ] || printf '%s\n' "$output" | sed 's/^/    /'
        failed=$((failed + 1))
    fi
}

# same_text EXPECTED ACTUAL_FILE: the file holds exactly the expected text.
same_text() {
    diff <(printf '%s' "$1") "$2"
}

# is_wav FILE: a WAV file of 8-bit mono PCM.
is_wav() {
    if [ "$(head -c 4 "$1")" != RIFF ] || [ "$(tail -c +9 "$1" | head -c 8)" != "WAVEfmt " ]; then
        echo "$1 is not a WAV file"
        return 1
    fi
}

# same_set EXPECTED ACTUAL: two lists of names, one a line, hold the same names.
same_set() {
    diff <(sort <<<"$1") <(sort <<<"$2")
}

# The programs of this build; unwarble once its folder exists.
programs=(pagewarble bytewarble warbleseal)
with_unwarble=0
if [ -f unwarble/CMakeLists.txt ]; then
    programs+=(unwarble)
    with_unwarble=1
fi

debs=(dist/*.deb)
zips=(dist/*.zip)
check "dist/ holds one .deb and one .zip" test "${#debs[@]}" -eq 1 -a "${#zips[@]}" -eq 1
[ "${#debs[@]}" -eq 1 ] && [ "${#zips[@]}" -eq 1 ] || exit 1
deb="${debs[0]}"
zip="${zips[0]}"
version="$(dpkg-deb -f "$deb" Version)"

# Input for the senders: the bundled firmware and a file of bytes of every value.
cp examples/blink.hex "$work/"
for i in $(seq 0 255); do printf '%b' "\\0$(printf %03o "$i")"; done >"$work/data.bin"
blink_stdout=$'low = 0x0000 high = 0x0100 flash size = 0x0100\n!2!\n'

echo "=== $deb"

expected_files="/usr/share/doc/warble/README.md
/usr/share/doc/warble/changelog.gz
/usr/share/doc/warble/copyright"
for program in "${programs[@]}"; do
    expected_files+=$'\n'"/usr/bin/$program"$'\n'"/usr/share/man/man1/$program.1.gz"
done
# The Arduino hardware package, where Debian's IDE and arduino-builder look for hardware.
arduino_dir=/usr/share/arduino/hardware/warble/avr
for file in boards.txt platform.txt programmers.txt bootloaders/warble/bootloader-16000000.hex \
    bootloaders/warble/bootloader-8000000.hex; do
    expected_files+=$'\n'"$arduino_dir/$file"
done
deb_files() {
    dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./|/|'
}
check "the .deb holds the programs, their manual pages, README, copyright and changelog, nothing else" \
    same_set "$expected_files" "$(deb_files)"
depends="$(dpkg-deb -f "$deb" Depends)"
needed=(libc6 libasound2)
[ "$with_unwarble" -eq 1 ] && needed+=(libsndfile1)
for library in "${needed[@]}"; do
    check "its dependencies, computed from what the programs link, include $library" \
        grep -q "\b$library (>= " <<<"$depends"
done

# lintian is slow to start; errors fail the test, the rest is shown.
lintian_report="$work/lintian.txt"
lintian --fail-on error --display-info "$deb" >"$lintian_report" 2>&1
lintian_status=$?
grep -v '^running with root privileges' "$lintian_report" | sed 's/^/    lintian: /'
check "lintian reports no errors" test "$lintian_status" -eq 0

check "apt-get installs it" as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -q "./$deb"
installed=1

# From here on, the programs are found on the PATH, run in an empty folder.
cd "$work" || exit 1
for program in "${programs[@]}"; do
    check "$program is on the PATH at /usr/bin" test "$(command -v "$program")" = "/usr/bin/$program"
done

pagewarble blink.hex blink.wav >pagewarble.out 2>pagewarble.err
check "pagewarble sends the bundled firmware into a WAV file, status 0" test $? -eq 0
check "pagewarble prints the page range and count" same_text "$blink_stdout" pagewarble.out
check "pagewarble writes nothing on stderr" same_text "" pagewarble.err
check "pagewarble's output is a WAV file" is_wav blink.wav

check "bytewarble sends a file into a WAV file, status 0" bytewarble -s 22050 data.bin data.wav
check "bytewarble's output is a WAV file" is_wav data.wav

warbleseal blink.hex blink.sealed.hex >warbleseal.out 2>warbleseal.err
check "warbleseal seals the bundled firmware, status 0" test $? -eq 0
check "warbleseal says what it sealed" grep -q '^sealed: 0x0000 to 0x0100, 2 pages, CRC-32C 0x' warbleseal.out
check "warbleseal writes nothing on stderr" same_text "" warbleseal.err
check "warbleseal seals a sealed file to the same file" \
    bash -c "warbleseal blink.sealed.hex again.hex >/dev/null && cmp blink.sealed.hex again.hex"
check "pagewarble sends the sealed file" bash -c "pagewarble blink.sealed.hex blink.sealed.wav >/dev/null"

if [ "$with_unwarble" -eq 1 ]; then
    check "unwarble --version prints the package's version $version" \
        bash -c "unwarble --version | grep -qF '$version'"
    check "unwarble decodes pagewarble's WAV file as the firmware's frame" unwarble --hex blink.hex blink.wav
    check "unwarble decodes bytewarble's WAV file as the file's bytes" \
        unwarble --raw data.bin -o data.out data.wav
    check "unwarble writes the decoded bytes" cmp data.bin data.out
    check "unwarble reports the sealed frame's seal right" \
        bash -c "unwarble --hex blink.sealed.hex blink.sealed.wav | grep -q '^seal       right: '"
fi

# Debian's arduino-builder finds the installed package: it builds a sketch for each board
# with Debian's AVR core, and the build's hook seals its .hex with the installed
# warbleseal; Upload and Burn Bootloader name the installed programs and bootloaders.
# arduino_build BOARD: compiles the sketch blink/ into build-BOARD.
arduino_build() {
    mkdir -p "build-$1" && arduino-builder -compile -hardware /usr/share/arduino-builder \
        -hardware /usr/share/arduino/hardware -tools /usr/share/arduino-builder \
        -fqbn "warble:avr:$1" -build-path "$PWD/build-$1" blink/blink.ino
}
mkdir blink
printf '%s\n' 'void setup() { pinMode(LED_BUILTIN, OUTPUT); }' \
    'void loop() { digitalWrite(LED_BUILTIN, !digitalRead(LED_BUILTIN)); delay(500); }' >blink/blink.ino
for board in atmega328p16 atmega328p8; do
    check "arduino-builder builds a sketch for the installed board warble:avr:$board" arduino_build "$board"
    check "the build seals the sketch's .hex with the installed warbleseal" \
        bash -c "warbleseal build-$board/blink.ino.hex expected.hex >/dev/null && cmp expected.hex build-$board/blink.ino.sealed.hex"
    arduino-builder -dump-prefs -hardware /usr/share/arduino-builder -hardware /usr/share/arduino/hardware \
        -tools /usr/share/arduino-builder -fqbn "warble:avr:$board" -build-path "$PWD/build-$board" \
        blink/blink.ino >"prefs-$board.txt" 2>&1
    check "Upload runs /usr/bin/pagewarble" grep -qx 'tools.pagewarble.path=/usr/bin' "prefs-$board.txt"
    check "Burn Bootloader writes the installed bootloader" \
        bash -c "grep -qx 'runtime.platform.path=$arduino_dir' prefs-$board.txt &&
            test -f $arduino_dir/bootloaders/\$(sed -n 's/^bootloader.file=//p' prefs-$board.txt)"
done

for program in "${programs[@]}"; do
    page="/usr/share/man/man1/$program.1.gz"
    MANWIDTH=80 man --warnings -l "$page" >"$program.man" 2>"$program.man.err"
    check "man -l renders $page without warnings" \
        bash -c "[ -s '$program.man.err' ] && cat '$program.man.err' && exit 1; grep -q '^SYNOPSIS' '$program.man'"
    check "man $program finds the installed page" test "$(man -w "$program")" = "$page"
    check "the page of $program carries version $version" grep -qF "warble $version" "$program.man"
done
MANPAGER=cat MANWIDTH=80 man pagewarble >man.out 2>&1
check "man pagewarble shows the page" grep -q 'pagewarble \[-s samples\] file \[outputfile.wav\]' man.out

cd "$repo" || exit 1
listed="$(dpkg-query -L warble)"
check "apt-get removes it" as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 remove -y -q warble
installed=0
check "dpkg no longer lists it as installed" \
    bash -c "! dpkg-query -W -f='\${Status}' warble 2>/dev/null | grep -q 'ok installed'"
left=""
while IFS= read -r path; do
    # Shared folders such as /usr/bin stay; everything the package brought must go.
    if [ -e "$path" ] && { [ ! -d "$path" ] || [[ "$path" == */warble ]]; }; then
        left+="$path"$'\n'
    fi
done <<<"$listed"
check "removal leaves none of its files behind" same_text "" <(printf '%s' "$left")
check "the programs are gone from the PATH" bash -c "! command -v pagewarble"

echo "=== $zip"

# Wine in a prefix of the build tree, quiet, without a display; nothing on WINEPATH, so
# a DLL is found only beside the program or among Windows' own.
export WINEPREFIX="$repo/build/windows/wineprefix"
export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset DISPLAY WINEPATH
mkdir -p "$WINEPREFIX"
wineserver -p
wine cmd /c exit 0 </dev/null >/dev/null 2>&1

unpacked="$work/unpacked"
mkdir "$unpacked"
check "the zip unpacks into an empty folder" unzip -q "$zip" -d "$unpacked"
top="$unpacked/$(basename "$zip" .zip)"
bin="$top/bin"

expected_zip="share/doc/warble/LICENSE.txt
share/doc/warble/README.md
share/doc/warble/winpthreads-LICENSE.txt"
for program in "${programs[@]}"; do
    expected_zip+=$'\n'"bin/$program.exe"$'\n'"share/man/man1/$program.1"
done
expected_zip+=$'\n'"share/doc/warble/CLI11-LICENSE.txt"
if [ "$with_unwarble" -eq 1 ]; then
    expected_zip+=$'\n'"share/doc/warble/libsndfile-LICENSE.txt"
fi
# DLLs are checked below by what the programs import.
check "the zip holds the programs, their pages, README and licences in one folder, nothing else" \
    same_set "$expected_zip" "$(cd "$top" && find . -type f ! -name '*.dll' | sed 's|^\./||')"

# Every DLL that a program or DLL of the zip imports is beside it or one of Windows'
# own, and every DLL in the zip is imported by something.
imports() {
    x86_64-w64-mingw32-objdump -p "$@" | sed -n 's/^\s*DLL Name: //p' | tr '[:upper:]' '[:lower:]' | sort -u
}
dll_check() {
    local system32="$WINEPREFIX/drive_c/windows/system32"
    local ok=0 dll
    for dll in $(imports "$bin"/*.exe "$bin"/*.dll); do
        if [ ! -e "$bin/$dll" ] && [ -z "$(find "$system32" -maxdepth 1 -iname "$dll")" ]; then
            echo "missing: $dll"
            ok=1
        fi
    done
    for dll in "$bin"/*.dll; do
        if ! imports "$bin"/*.exe "$bin"/*.dll | grep -qxi "$(basename "$dll")"; then
            echo "not used: $dll"
            ok=1
        fi
    done
    return $ok
}
check "every DLL the programs load is in the zip or in Windows, and no other" dll_check

# Run from another folder, so that only the program's own folder provides its DLLs.
cd "$work" || exit 1
wine "$bin/pagewarble.exe" blink.hex blink-win.wav </dev/null >pagewarble-win.out 2>pagewarble-win.err
check "pagewarble.exe from the zip runs under Wine, status 0" test $? -eq 0
check "pagewarble.exe prints the page range and count" same_text "${blink_stdout//$'\n'/$'\r\n'}" pagewarble-win.out
check "pagewarble.exe writes the same WAV file as the Linux program" cmp blink.wav blink-win.wav
wine "$bin/bytewarble.exe" -s 22050 data.bin data-win.wav </dev/null >/dev/null 2>&1
check "bytewarble.exe from the zip runs under Wine, status 0" test $? -eq 0
check "bytewarble.exe writes the same WAV file as the Linux program" cmp data.wav data-win.wav
wine "$bin/warbleseal.exe" blink.hex blink-win.sealed.hex </dev/null >/dev/null 2>&1
check "warbleseal.exe from the zip runs under Wine, status 0" test $? -eq 0
check "warbleseal.exe writes the same sealed file as the Linux program" cmp blink.sealed.hex blink-win.sealed.hex
if [ "$with_unwarble" -eq 1 ]; then
    check "unwarble.exe --version prints $version" \
        bash -c "wine '$bin/unwarble.exe' --version </dev/null | grep -qF '$version'"
    check "unwarble.exe from the zip decodes the firmware's WAV file" \
        wine "$bin/unwarble.exe" --hex blink.hex blink-win.wav </dev/null
fi

echo "=== dist/arduino"

# The Boards Manager release: its index against its archives, and pagewarble.exe from
# its Windows archive, alone in an empty folder, under Wine.
check "the Boards Manager index names every archive with its size and checksum, for Linux and Windows" \
    python3 "$repo/tests/arduino_test.py" index "$repo/dist/arduino"
tool_zips=("$repo"/dist/arduino/pagewarble-*-x86_64-mingw32.zip)
tool_dir="$work/arduino-tool"
mkdir "$tool_dir"
check "pagewarble's Windows archive unpacks" unzip -q "${tool_zips[0]}" -d "$tool_dir"
wine "$tool_dir"/*/pagewarble.exe blink.hex blink-tool.wav </dev/null >/dev/null 2>&1
check "its pagewarble.exe runs under Wine and writes the same WAV file as the Linux program" cmp blink.wav blink-tool.wav

echo "packages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
