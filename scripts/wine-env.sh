# Sourced by the Windows test scripts: the Windows build's configuration, an X server of their own
# and a ready Wine prefix. Set WINEPREFIX before sourcing.

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer dialogs

# configure_windows_build SOURCE BUILD: configures the mingw-w64 build, every time and the same way
# for every script, so a folder configured otherwise before still builds what runs here.
configure_windows_build() {
  cmake -S "$1" -B "$2" -G Ninja -DTALDRUM_DESKTOP=ON -DTALDRUM_TESTS=ON \
    -DCMAKE_TOOLCHAIN_FILE="$1/cmake/mingw-w64-x86_64.cmake" >/dev/null
}

# start_xvfb FIRST_DISPLAY: starts Xvfb on the first free display from FIRST_DISPLAY on, exports
# DISPLAY and sets xvfb_pid.
start_xvfb() {
  local display=$1 tries=0
  while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do
    display=$((display + 1))
  done
  Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=":$display"
  until [ -e "/tmp/.X11-unix/X$display" ]; do
    tries=$((tries + 1))
    [ $tries -lt 100 ] || { echo "Xvfb did not start" >&2; return 1; }
    sleep 0.1
  done
}

# ensure_wine_prefix: makes $WINEPREFIX on the first run.
ensure_wine_prefix() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "Creating the Wine prefix $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
  fi
}

# remove_taldrum_service: stops and deletes the service Taldrum when the prefix has one; one that
# an interrupted run left would otherwise be started with the prefix.
remove_taldrum_service() {
  wine sc stop Taldrum >/dev/null 2>&1 || true
  wine sc delete Taldrum >/dev/null 2>&1 || true
}
