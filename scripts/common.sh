# Sourced by the build scripts (test, demo, bench, fuzz, package, test-windows): the compiler
# cache, the job count, and the one configuration of build/ that they share.

# ccache keys on paths relative to the checkout, so fresh clones share compiled units; the
# size holds one whole CI run (the plain, sanitizer, ThreadSanitizer, Windows and fuzz
# builds) with room to spare.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
# One compile per core: the Beast units need about 1 GiB each, and on 2 cores a third job
# only splits the same time three ways (measured in the README's build section).
VX_JOBS=${VX_JOBS:-$(nproc)}
export VX_JOBS

# The builds of the demo, the tests and the benchmarks point every outside address (the
# public-address echo services, the activation endpoints and their WebSocket twin) at a
# loopback port where nothing listens, so none of their runs sends anything off this
# machine. Only scripts/package keeps the real defaults.
VX_LOOPBACK_URLS=(
  -DVX_DEFAULT_API_URL=https://127.0.0.1:9
  -DVX_DEFAULT_WS_URL=wss://127.0.0.1:9
  -DVX_PUBLIC_IP_PRIMARY_URL=https://127.0.0.1:9/
  -DVX_PUBLIC_IP_FALLBACK_URL=https://127.0.0.1:9/ip
)

# vx_configure BUILD_DIR [CMAKE FLAGS...]: configures a build folder (quietly).
vx_configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

# The shared optimised build in build/: the demo, the plain tests and the benchmarks.
vx_configure_main() {
  vx_configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${VX_LOOPBACK_URLS[@]}" "$@"
}

# vx_ninja BUILD_DIR [TARGETS...]
vx_ninja() {
  local dir=$1
  shift
  ninja -C "$dir" -j"$VX_JOBS" "$@"
}
