# Sourced: starts a private X display with a window manager (without one nothing maximizes, goes
# full screen or unminimizes), exports DISPLAY, and stops both when the sourcing script exits.
display_num=99
while [ -e "/tmp/.X${display_num}-lock" ] || [ -e "/tmp/.X11-unix/X${display_num}" ]; do
  display_num=$((display_num + 1))
done
export DISPLAY=":${display_num}"
Xvfb "$DISPLAY" -screen 0 1920x1200x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
stop_x_display() {
  [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
}
trap stop_x_display EXIT
for _ in $(seq 1 100); do
  xdpyinfo >/dev/null 2>&1 && break
  sleep 0.1
done
openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!
sleep 0.5

# No session bus or accessibility bus of their own that may not exist.
export NO_AT_BRIDGE=1
