# Sourced: starts a private X display with a window manager (without one nothing maximizes, goes
# full screen or unminimizes), exports DISPLAY, and stops both when the sourcing script exits.
# Xvfb picks the display number itself (-displayfd) and writes it once it listens, so two runs
# at the same time never share a display.
x_display_dir=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp 3>"$x_display_dir/number" >/dev/null 2>&1 &
xvfb_pid=$!
stop_x_display() {
  [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$x_display_dir"
}
trap stop_x_display EXIT
for _ in $(seq 1 300); do
  [ -s "$x_display_dir/number" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$x_display_dir/number" ]; then
  echo "x-display.sh: Xvfb did not start" >&2
  return 1 2>/dev/null || exit 1
fi
export DISPLAY=":$(tr -dc 0-9 <"$x_display_dir/number")"
openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!
# Tests that maximize or go full screen need the window manager to be managing already.
for _ in $(seq 1 300); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.1
done

# No session bus or accessibility bus of their own that may not exist.
export NO_AT_BRIDGE=1
