#!/usr/bin/env bash
# The real window, on a virtual X display (Xvfb): the message "Kinect is not available." with its
# second line "press any key", closed by Esc without ending the program; the result window "Segmira"
# showing the frame with the information line, 'm' changing the drawing, 'z' doubling the window's
# image, 'p' painting the planar segments, 'i' hiding and showing the information line, 'b' and 'c',
# "end of sequence" after the last frame (said once on stderr, the last frame kept for the keys,
# nothing processed again), and Esc ending the program with exit code 0. Checked from screenshots (ImageMagick
# `import`) with keys sent by xdotool. Skipped (77) when Xvfb cannot start.
# Arguments: source dir, build dir.
set -uo pipefail
source "$(dirname "$0")/support/common.sh"
src=$1
build=$2
segmira=$build/demo/segmira
synth=$build/tools/segmira-synth
require_programs "$segmira" "$synth"
for tool in Xvfb xdotool import convert identify compare; do
    command -v "$tool" >/dev/null || { echo "skip: $tool is not installed"; exit 77; }
done

xvfb_pid=""
app_pid=""
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# Under LeakSanitizer: the window system's libraries keep a few allocations to the end of the process.
printf '%s\n' leak:libdbus-1.so leak:libQt5 leak:libfontconfig.so leak:libglib-2.0.so leak:libX11.so \
    leak:libxcb >"$work/lsan.supp"
export LSAN_OPTIONS="suppressions=$work/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# Xvfb picks a free display number and writes it to fd 3.
# -noreset: without it the server resets when its last client leaves, and a client connecting
# during the reset (the program right after the readiness check below) is turned away.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
done
if ! [ -s "$work/display" ]; then
    echo "skip: Xvfb could not start"
    cat "$work/xvfb.log"
    exit 77
fi
export DISPLAY=:$(head -n 1 "$work/display")
# The server must also answer a client before the test relies on it.
served=0
for _ in $(seq 50); do
    if command -v xdpyinfo >/dev/null; then
        xdpyinfo >/dev/null 2>&1 && { served=1; break; }
    else
        xdotool getdisplaygeometry >/dev/null 2>&1 && { served=1; break; }
    fi
    sleep 0.1
done
if [ $served -eq 0 ]; then
    echo "skip: Xvfb on $DISPLAY does not answer"
    exit 77
fi
echo "Xvfb on $DISPLAY"

"$synth" --frames 3 --config "$work/sample" >/dev/null || { echo "segmira-synth failed"; exit 1; }
cd "$work/sample"

# The id of the window with exactly this name, waiting up to 20 s for it.
window_id() {
    local id
    for _ in $(seq 200); do
        id=$(xdotool search --name "^$1\$" 2>/dev/null | head -n 1)
        [ -n "$id" ] && { echo "$id"; return 0; }
        # A program that has ended shows no window.
        [ -n "$app_pid" ] && ! kill -0 "$app_pid" 2>/dev/null && return 1
        sleep 0.1
    done
    return 1
}
shot() { import -window "$1" "$2" 2>/dev/null; }
size_of() { identify -format '%w %h' "$1"; }
# Pixels of exactly this colour (#RRGGBB).
count_colour() { convert "$1" txt:- | grep -ci " $2 "; }
# Screenshots until two in a row are equal (the window has finished drawing), up to 10 s.
shot_stable() { # window, shot
    local previous=$work/previous.png
    shot "$1" "$previous"
    for _ in $(seq 50); do
        sleep 0.2
        shot "$1" "$2"
        if [ -s "$2" ] && [ -s "$previous" ] && [ "$(size_of "$2")" = "$(size_of "$previous")" ] &&
            [ "$(compare -metric AE "$previous" "$2" null: 2>&1)" = "0" ]; then
            return 0
        fi
        cp "$2" "$previous" 2>/dev/null
    done
    return 0
}
# Sends a key and waits until the window differs from the previous shot, then until it is stable
# again. A key that changed nothing within 4 s is taken as lost and sent again (three times at most);
# every key used here changes the window.
shot_after_key() { # window, key, previous shot, new shot
    for _ in 1 2 3; do
        xdotool key --window "$1" "$2" 2>/dev/null
        for _ in $(seq 40); do
            sleep 0.1
            shot "$1" "$4"
            [ -s "$4" ] || continue
            if [ "$(size_of "$4")" != "$(size_of "$3")" ] ||
                [ "$(compare -metric AE "$3" "$4" null: 2>&1)" != "0" ]; then
                shot_stable "$1" "$4"
                return 0
            fi
        done
    done
    return 0
}

# Runs the command (a key or a close request) until the program has ended, again every 3 s in case
# the window lost it, for 20 s at most; code = the program's exit code, empty when it still runs.
ends_with() {
    code=""
    local i
    for i in $(seq 200); do
        [ $((i % 30)) -eq 1 ] && "$@" 2>/dev/null
        if ! kill -0 "$app_pid" 2>/dev/null; then
            wait "$app_pid"
            code=$?
            return 0
        fi
        sleep 0.1
    done
}

# Starts the program in the background (app_pid) with stdout and stderr to the given files. Started
# again (twice at most) when the window system turned it away at once: that is the virtual server
# failing under load, not the program.
start_app() { # stdout, stderr, arguments...
    local out=$1 err=$2 attempt
    shift 2
    for attempt in 1 2 3; do
        "$segmira" "$@" >"$out" 2>"$err" &
        app_pid=$!
        sleep 1
        kill -0 "$app_pid" 2>/dev/null && return 0
        grep -q 'could not connect to display' "$err" || return 0
        echo "the program could not connect to $DISPLAY (attempt $attempt)"
        wait "$app_pid" 2>/dev/null
        app_pid=""
        sleep 2
    done
}
start_app "$work/out" "$work/err" --save "$work/saved"

# Black pixels in rows y0 ... y0 + 11 of an image.
dark_in_rows() { convert "$1" -crop "$(identify -format '%w' "$1")x12+0+$2" +repage txt:- | grep -ci ' #000000 '; }
# Pixels of this colour in rows y0 ... y0 + h - 1.
colour_in_rows() { # image, colour, y0, h
    convert "$1" -crop "$(identify -format '%w' "$1")x$4+0+$3" +repage txt:- | grep -ci " $2 "
}

# No sensor: the message window, 400 x 100, orange, two lines, until a key; Esc closes it alone.
if msg=$(window_id Message); then
    shot_stable "$msg" "$work/message.png"
    check "message window is 400 x 100" [ "$(size_of "$work/message.png")" = "400 100" ]
    check "message window is orange (0, 128, 255 as blue, green, red)" \
        [ "$(count_colour "$work/message.png" '#FF8000')" -gt 30000 ]
    # Baselines 47 and 69: "Kinect is not available." above, "press any key" below (a single line
    # would stand on 58, with nothing below row 59).
    check "message has its first line" [ "$(dark_in_rows "$work/message.png" 36)" -gt 40 ]
    check "message has a second line (press any key)" [ "$(dark_in_rows "$work/message.png" 60)" -gt 40 ]
    for _ in $(seq 20); do
        xdotool key --window "$msg" Escape 2>/dev/null
        sleep 0.5
        xdotool search --name '^Message$' >/dev/null 2>&1 || break
    done
    check "Esc closes the message" bash -c '! xdotool search --name "^Message\$" >/dev/null 2>&1'
    check "Esc on the message leaves the program running" kill -0 "$app_pid"
else
    check "message window appears" false
fi

if ! win=$(window_id Segmira); then
    check "window Segmira appears" false
    cat "$work/err"
    exit 1
fi
shot_stable "$win" "$work/s1.png"
check "window shows the 320 x 240 frame" [ "$(size_of "$work/s1.png")" = "320 240" ]
check "the frame's depth is drawn in grey levels" [ "$(convert "$work/s1.png" -colorspace gray -format '%[fx:standard_deviation>0.05]' info:)" = "1" ]
check "convex-segment boundaries are drawn in magenta" [ "$(count_colour "$work/s1.png" '#FF00FF')" -gt 200 ]
check "the frame time is written in blue" [ "$(count_colour "$work/s1.png" '#0000FF')" -gt 20 ]

shot_after_key "$win" m "$work/s1.png" "$work/s2.png"
check "'m' changes the drawing" [ "$(compare -metric AE "$work/s1.png" "$work/s2.png" null: 2>&1)" != "0" ]
check "'m' draws the mesh in green" [ "$(count_colour "$work/s2.png" '#00FF00')" -gt 200 ]
check "'m' leaves no boundary drawing" [ "$(count_colour "$work/s2.png" '#FF00FF')" -eq 0 ]

shot_after_key "$win" z "$work/s2.png" "$work/s3.png"
check "'z' doubles the window's image" [ "$(size_of "$work/s3.png")" = "640 480" ]
check "the zoomed view still shows the mesh" [ "$(count_colour "$work/s3.png" '#00FF00')" -gt 400 ]

shot_after_key "$win" z "$work/s3.png" "$work/s4.png"
check "'z' again returns to 320 x 240" [ "$(size_of "$work/s4.png")" = "320 240" ]

# 'p' paints the planar segments under the edges, and 'p' again takes the paint away.
shot_after_key "$win" p "$work/s4.png" "$work/s4p.png"
check "'p' paints the planar segments" [ "$(compare -metric AE "$work/s4.png" "$work/s4p.png" null: 2>&1)" -gt 5000 ]
check "'p' keeps the mesh edges on top" [ "$(count_colour "$work/s4p.png" '#00FF00')" -gt 200 ]
shot_after_key "$win" p "$work/s4p.png" "$work/s4q.png"
check "'p' again shows the plain background" [ "$(compare -metric AE "$work/s4.png" "$work/s4q.png" null: 2>&1)" = "0" ]

# The information line under the frame time (yellow, baseline 32): frame, source, mode, segments;
# 'i' hides it and shows it again. The third line, "end of sequence", is not there yet.
check "the information line is shown" [ "$(colour_in_rows "$work/s4.png" '#FFFF00' 22 12)" -gt 40 ]
check "no \"end of sequence\" before the end" [ "$(colour_in_rows "$work/s4.png" '#FFFF00' 36 12)" -eq 0 ]
shot_after_key "$win" i "$work/s4.png" "$work/s4i.png"
check "'i' hides the information line" [ "$(count_colour "$work/s4i.png" '#FFFF00')" -eq 0 ]
shot_after_key "$win" i "$work/s4i.png" "$work/s4j.png"
check "'i' again shows it" [ "$(compare -metric AE "$work/s4.png" "$work/s4j.png" null: 2>&1)" = "0" ]

# 'b' without a sensor keeps the depth background and moves on to the next frame.
shot_after_key "$win" b "$work/s4.png" "$work/s5.png"
check "after 'b' the window still shows a 320 x 240 frame" [ "$(size_of "$work/s5.png")" = "320 240" ]
check "after 'b' the background is still the depth image" \
    [ "$(convert "$work/s5.png" -colorspace gray -format '%[fx:standard_deviation>0.05]' info:)" = "1" ]
check "the program still runs after 'b'" kill -0 "$app_pid"

# 'c' runs continuously (through the rest of the sequence), 'c' again stops.
xdotool key --window "$win" c 2>/dev/null
sleep 1
check "the program still runs in continuous mode" kill -0 "$app_pid"
xdotool key --window "$win" c 2>/dev/null
sleep 0.5
shot_stable "$win" "$work/s6.png"
check "after the last frame the window says \"end of sequence\"" \
    [ "$(colour_in_rows "$work/s6.png" '#FFFF00' 36 12)" -gt 40 ]

# The sample's three files are used up: that is said once, the last frame stays and keys still redraw
# it, and no frame is processed (or saved) again.
rows() { echo $(($(wc -l <"$work/saved/frames.csv") - 1)); }
check "the end of the sequence is said once" [ "$(grep -c 'end of the sequence' "$work/err")" -eq 1 ]
check "the three files are processed once each" [ "$(rows)" -eq 3 ]
shot_stable "$win" "$work/e1.png"
shot_after_key "$win" m "$work/e1.png" "$work/e2.png"
check "after the end 'm' still redraws the last frame" \
    [ "$(compare -metric AE "$work/e1.png" "$work/e2.png" null: 2>&1)" != "0" ]
xdotool key --window "$win" space 2>/dev/null
sleep 0.5
check "after the end no key processes a frame again" [ "$(rows)" -eq 3 ]

ends_with xdotool key --window "$win" Escape
app_pid_was=$app_pid
if [ -z "$code" ]; then
    check "Esc ends the program within 20 s" false
else
    app_pid=""
    check "Esc ends the program with exit code 0 (pid $app_pid_was)" [ "$code" -eq 0 ]
fi

# Closing the window (as a window manager's close button asks it to) ends the program cleanly too.
# The request is sent by a small Xlib program, built here when a C compiler and Xlib are at hand.
closer=$work/wm_close
if cc "$src/tests/e2e/support/wm_close.c" -o "$closer" -lX11 2>/dev/null; then
    start_app "$work/out2" "$work/err2"
    if msg=$(window_id Message); then
        # A key sent before the window takes input is lost: repeat it until the message goes.
        for _ in $(seq 20); do
            xdotool key --window "$msg" space 2>/dev/null
            sleep 0.5
            xdotool search --name '^Message$' >/dev/null 2>&1 || break
        done
    fi
    if win=$(window_id Segmira); then
        shot_stable "$win" "$work/c1.png"
        ends_with "$closer" "$win"
        if [ -z "$code" ]; then
            check "closing the window ends the program within 20 s" false
        else
            app_pid=""
            check "closing the window ends the program with exit code 0" [ "$code" -eq 0 ]
        fi
    else
        check "window Segmira appears again" false
    fi
else
    echo "skip: closing the window (no C compiler with Xlib)"
fi

[ $fail -eq 0 ] || { echo "--- stderr of segmira"; cat "$work/err"; }
exit $fail
