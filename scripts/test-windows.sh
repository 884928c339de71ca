#!/usr/bin/env bash
# Cross-builds the Windows backends with mingw-w64 (windows/CMakeLists.txt) and runs their tests
# under wine, headless, in a wine prefix of its own in a temporary folder. A private PulseAudio
# (a null sink, a virtual microphone fed from its monitor, and the server's own tone generator)
# gives wine's audio driver a microphone with a known tone, as tests/support/private_pulse.cpp
# does for the Linux capture tests.
#
# Without mingw-w64 or wine the step is skipped, unless SARVO_REQUIRE_SERVICES=1 (CI), which makes
# it fail. The build goes to build-windows/ (BUILD_DIR to change it).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${BUILD_DIR:-$root/build-windows}

missing=()
for tool in x86_64-w64-mingw32-g++-posix wine wineserver wineboot pulseaudio pactl cmake ninja; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "${SARVO_REQUIRE_SERVICES:-}" = 1 ]; then
    echo "test-windows: missing ${missing[*]} (see scripts/packages.txt)" >&2
    exit 1
  fi
  echo "test-windows: skipped, missing ${missing[*]}"
  exit 0
fi

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# The tests' build is optimised lightly (-O1): a cold build takes half the time of -O3, and the
# tests measure no speed.
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S windows -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/windows/mingw-w64-x86_64.cmake" "${launcher[@]}" >/dev/null
fi
cmake --build "$build_dir" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

tmp=$(mktemp -d /tmp/sarvo-windows-test.XXXXXX)
pulse_pid=
cleanup() {
  set +e
  if [ -n "$pulse_pid" ]; then
    kill "$pulse_pid" 2>/dev/null
    wait "$pulse_pid" 2>/dev/null
  fi
  if [ -d "$tmp/prefix" ]; then WINEPREFIX="$tmp/prefix" wineserver -k 2>/dev/null; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# ---- the private PulseAudio ----
mkdir -p "$tmp/pulse/home" "$tmp/pulse/runtime" "$tmp/pulse/config" "$tmp/pulse/state"
chmod 700 "$tmp/pulse/runtime"
socket="$tmp/pulse/native"
server="unix:$socket"
sink=sarvo_test_sink
pace=sarvo_test_pace
mic=sarvo_test_mic
mic_name="Sarvo Test Microphone"
tone_hz=1000
tone_amplitude=0.25
cat >"$tmp/pulse/server.pa" <<PA
load-module module-native-protocol-unix socket=$socket auth-anonymous=1
load-module module-null-sink sink_name=$sink format=float32le rate=48000 channels=2 norewinds=1 sink_properties=device.description=Sarvo-Test-Sink
load-module module-null-sink sink_name=$pace format=float32le rate=48000 channels=2
suspend-sink $sink 1
load-module module-loopback source=$pace.monitor sink=$sink latency_msec=20 source_dont_move=1 sink_dont_move=1
load-module module-virtual-source source_name=$mic master=$sink.monitor source_properties='device.description="$mic_name"'
suspend-sink $sink 0
set-default-sink $sink
set-default-source $mic
PA
pulse_env=(HOME="$tmp/pulse/home" XDG_RUNTIME_DIR="$tmp/pulse/runtime" XDG_CONFIG_HOME="$tmp/pulse/config"
           XDG_STATE_HOME="$tmp/pulse/state" PULSE_RUNTIME_PATH="$tmp/pulse/runtime"
           PULSE_STATE_PATH="$tmp/pulse/state" DBUS_SESSION_BUS_ADDRESS=disabled: DISPLAY=)
env "${pulse_env[@]}" pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
  --system=false --realtime=no --high-priority=no --no-cpu-limit -F "$tmp/pulse/server.pa" \
  --log-target=stderr --log-level=notice >"$tmp/pulse/server.log" 2>&1 &
pulse_pid=$!
pa() { env HOME="$tmp/pulse/home" timeout -k 1 5 pactl -s "$server" "$@"; }
for _ in $(seq 1 500); do
  if [ -S "$socket" ] && pa list short sources 2>/dev/null | grep -q "$mic"; then break; fi
  if ! kill -0 "$pulse_pid" 2>/dev/null; then cat "$tmp/pulse/server.log" >&2; exit 1; fi
  sleep 0.02
done
pa list short sources | grep -q "$mic" || { echo "test-windows: PulseAudio did not start" >&2; cat "$tmp/pulse/server.log" >&2; exit 1; }
# The server generates the tone (a sine of half full scale); its stream's volume scales it to the
# amplitude (volumes are cubic).
pa load-module module-sine sink=$sink frequency=$tone_hz >/dev/null
input=$(pa list short sink-inputs | awk '$4 == "module-sine.c" {print $1}')
volume=$(python3 -c "print(round(65536 * ($tone_amplitude / 0.5) ** (1/3)))")
pa set-sink-input-volume "$input" "$volume"

# ---- wine, headless, in its own prefix ----
unset DISPLAY WAYLAND_DISPLAY
export WINEPREFIX="$tmp/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export PULSE_SERVER="$server"
wineboot -i >/dev/null 2>&1
wineserver -w

export SARVO_TEST_PULSE_SERVER="$server" SARVO_TEST_TONE_HZ=$tone_hz SARVO_TEST_TONE_AMPLITUDE=$tone_amplitude \
       SARVO_TEST_MIC_NAME="$mic_name"
# WINEDEBUG, PULSE_SERVER and friends reach the test executables through the environment.
(cd "$build_dir" && ctest --output-on-failure -j "${SARVO_WINDOWS_TEST_JOBS:-2}" --timeout 120)
