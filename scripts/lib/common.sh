# shellcheck shell=bash
# Sourced by the scripts, after they set `root` to the repository: what several of them share.

# Sets up the machine's packages and configures the release build (no tests) in `build`, once.
tq_release_build() {
  "${root:?}/scripts/setup"
  build="$root/build/release"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTQ_TESTS=OFF >&2
  fi
}

# A home and caches of their own, made fresh for this run under `scratch` (prefix $1) and removed
# when the script exits, so that nothing an earlier run left there (GStreamer's registry,
# settings, adb keys) can hide a difference.
tq_fresh_home() {
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  export HOME="$scratch/home" XDG_CACHE_HOME="$scratch/cache" XDG_CONFIG_HOME="$scratch/config" \
    XDG_DATA_HOME="$scratch/data" XDG_STATE_HOME="$scratch/state"
  mkdir "$HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME"
  # GTK writes a window's legacy title (the one xdotool searches) in the character set of
  # LC_CTYPE, and the windows' titles are not ASCII: the tests need UTF-8 whatever the machine's
  # locale. LC_CTYPE alone leaves the program's language choice as it was.
  case "${LC_ALL:-}" in *UTF-8*|*utf8*|"") ;; *) unset LC_ALL ;; esac
  export LC_CTYPE=C.UTF-8
}

# What the sanitizer builds (tests and fuzzing) report and how they stop.
tq_sanitizer_options() {
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
}
