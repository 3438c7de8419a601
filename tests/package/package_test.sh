#!/usr/bin/env bash
# The Debian package, built, checked and installed.
# Usage: package_test.sh build            builds it and checks its contents, dependencies and metadata
#        package_test.sh install CLOSER   installs it, starts the installed program under the
#                                         desktop, closes it, and takes the package away again
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAIL: $*"; exit 1; }
id=org.ardavel.Ardavel

case ${1:-} in
build)
    deb=$("$root/scripts/package" | tail -n 1) || fail "scripts/package failed"
    [[ -f $deb ]] || fail "no package made"
    echo "package: $deb ($(du -k "$deb" | cut -f1) kB)"

    work=$(mktemp -d /tmp/ardavel-package-test.XXXXXX)
    trap 'rm -rf "$work"' EXIT
    dpkg-deb -x "$deb" "$work/root" || fail "dpkg-deb cannot unpack it"

    expected=(usr/bin/ardavel usr/share/applications/$id.desktop usr/share/metainfo/$id.metainfo.xml
              usr/share/icons/hicolor/scalable/apps/$id.svg usr/share/man/man1/ardavel.1.gz
              usr/share/doc/ardavel/copyright usr/share/doc/ardavel/changelog.gz)
    for size in 16 24 32 48 64 128 256; do expected+=("usr/share/icons/hicolor/${size}x${size}/apps/$id.png"); done

    for path in "${expected[@]}"; do
        [[ -f $work/root/$path ]] || fail "the package has no $path"
    done

    found=$(cd "$work/root" && find . -type f | sed 's|^\./||' | sort)
    extra=$(comm -13 <(printf '%s\n' "${expected[@]}" | sort) <(echo "$found"))
    [[ -z $extra ]] || fail "the package holds files it should not: $extra"

    for size in 16 24 32 48 64 128 256; do
        actual=$(file -b "$work/root/usr/share/icons/hicolor/${size}x${size}/apps/$id.png")
        [[ $actual == *"$size x $size"* ]] || fail "the ${size}x${size} icon is $actual"
    done

    file -b "$work/root/usr/bin/ardavel" | grep -q "stripped" && ! file -b "$work/root/usr/bin/ardavel" | grep -q "not stripped" \
        || fail "the program is not stripped: $(file -b "$work/root/usr/bin/ardavel")"

    # Dependencies come from the libraries the program links: each one it needs must be named.
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "Depends: $depends"
    for lib in $(objdump -p "$work/root/usr/bin/ardavel" | awk '/NEEDED/ { print $2 }'); do
        path=$(ldconfig -p | awk -v lib="$lib" '$1 == lib && /x86-64/ { print $NF; exit }')
        owner=$( { dpkg -S "$path" || dpkg -S "$(realpath "$path")"; } 2> /dev/null | head -n 1 | cut -d: -f1)
        [[ -n $owner ]] || fail "no package holds $lib"
        [[ $depends == *"$owner"* ]] || fail "the program links $lib (from $owner), which Depends does not name"
    done
    [[ $depends == *fonts-dejavu-core* ]] || fail "Depends names no fonts: $depends"

    desktop-file-validate "$work/root/usr/share/applications/$id.desktop" || fail "desktop-file-validate"
    grep -q '^Exec=ardavel$' "$work/root/usr/share/applications/$id.desktop" || fail "the desktop entry does not start ardavel with no argument"
    appstreamcli validate --no-net "$work/root/usr/share/metainfo/$id.metainfo.xml" || fail "appstreamcli validate"

    lintian --fail-on error,warning "$deb" || fail "lintian"
    echo "package test (build) passed"
    ;;

install)
    closer=$2
    deb=$(ls "$root"/build/release/ardavel_*.deb 2> /dev/null | head -n 1)
    [[ -f $deb ]] || fail "no package: the build test makes it"

    if [[ $(id -u) -ne 0 ]]; then
        echo "skipped: installing a package needs root"
        exit 77
    fi

    had=$(dpkg-query -W -f='${Status}' ardavel 2> /dev/null | grep -c "install ok installed")
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" > /dev/null || fail "apt install of $deb failed"
    cleanup() { [[ $had -eq 1 ]] || DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq ardavel > /dev/null; }
    trap cleanup EXIT
    trap "exit 1" TERM INT

    [[ $(command -v ardavel) == /usr/bin/ardavel ]] || fail "ardavel is not on the PATH after installing"

    # Started as the desktop driver starts the program (it waits for the machine-wide instance
    # lock and for the window), then closed as a window manager closes it.
    /usr/bin/python3 - "$root/tests" "$closer" <<'PYTHON' || fail "the installed program"
import subprocess, sys
sys.path.insert(0, sys.argv[1])
from harness.app import App
from harness.common import Failure

app = App("/usr/bin/ardavel", closer=sys.argv[2])
try:
    app.start()
    # The window carries the package's icon: 256 x 256, as _NET_WM_ICON's first two values say.
    icon = subprocess.run(["xprop", "-id", str(app.wid), "-notype", "32c", "_NET_WM_ICON"],
                          capture_output=True, text=True, timeout=10).stdout[:200]
    if "= 256, 256," not in icon:
        raise Failure(f"the window's icon is not the 256 x 256 one: {icon[:80]}")
    status, _ = app.close()
    if status != 0:
        raise Failure(f"exit status {status} after closing")
except Failure as failure:
    print(f"FAIL: {failure}")
    app.kill()
    sys.exit(1)
PYTHON
    echo "package test (install) passed: $deb installed, started, showed its window and icon, closed"
    ;;

*)
    echo "usage: $0 build | install CLOSE_WINDOW_TOOL" >&2
    exit 2
    ;;
esac
