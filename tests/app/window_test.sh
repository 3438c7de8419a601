#!/usr/bin/env bash
# The real app under X: one fixed 900x560 window with its title and panel colours,
# a second start opens nothing, closing quits with status 0 and no leak report.
# Usage: window_test.sh APP CLOSE_WINDOW_TOOL
set -uo pipefail
app=$1
closer=$2
title="Ardavel - Test Version"
out=$(mktemp -d /tmp/ardavel-window-test.XXXXXX)
fail() { echo "FAIL: $*"; echo "(screenshots and logs in $out)"; kill "${pid:-}" 2>/dev/null; exit 1; }

"$closer" --prepare || fail "cannot reach the X display"
"$app" > "$out/first.log" 2>&1 &
pid=$!

wid=$(timeout 30 xdotool search --sync --onlyvisible --name "^${title}\$" | head -n 1)
[[ -n $wid ]] || fail "no window titled '$title' appeared within 30 s"

eval "$(xdotool getwindowgeometry --shell "$wid")"
[[ $WIDTH == 900 && $HEIGHT == 560 ]] || fail "window content is ${WIDTH}x${HEIGHT}, expected 900x560"
sleep 1

shot=$out/window.png
import -window root "$shot" 2> /dev/null || fail "screenshot failed"
pixel() { /usr/bin/convert "$shot" -format "%[hex:p{$((X + $1)),$((Y + $2))}]" info: | cut -c1-6 | tr 'A-F' 'a-f'; }

# Panel background where no control lies, and the spectrum field once the displays are adopted.
[[ $(pixel 120 530) == 232c30 ]] || fail "panel background at (120,530) is $(pixel 120 530), expected 232c30 ($shot)"
[[ $(pixel 400 20) == 000000 ]] || fail "spectrum field at (400,20) is $(pixel 400 20), expected black ($shot)"
[[ $(pixel 789 300) == 000000 ]] || fail "left RMS meter at (789,300) is $(pixel 789 300), expected black when silent ($shot)"

# The Play button is light green (the look-and-feel softens saturation slightly).
play=$(pixel 30 445)
g=$((16#${play:2:2})); r=$((16#${play:0:2})); b=$((16#${play:4:2}))
(( g > 200 && r > 120 && b > 120 && g > r && g > b )) || fail "Play button at (30,445) is $play, expected light green ($shot)"

# A second start ends on its own and adds no window.
timeout 20 "$app" > "$out/second.log" 2>&1
status=$?
[[ $status -ne 124 ]] || fail "a second instance was still running after 20 s"
count=$(xdotool search --onlyvisible --name "^${title}\$" | wc -l)
[[ $count -eq 1 ]] || fail "$count windows titled '$title' after a second start, expected 1"
kill -0 "$pid" 2> /dev/null || fail "the first instance died when a second one started"

# Close as the window manager would; the program must quit cleanly.
"$closer" "$wid" || fail "could not send the close request"
for _ in $(seq 100); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
kill -0 "$pid" 2> /dev/null && fail "still running 10 s after the close request"
wait "$pid"
status=$?
[[ $status -eq 0 ]] || fail "exit status $status after close, expected 0 (log: $out/first.log)"
grep -q "Leaked objects" "$out/first.log" && fail "leak report on exit: $(grep -A3 'Leaked objects' "$out/first.log")"

echo "window test passed (window $wid at $X,$Y)"
rm -rf "$out"
