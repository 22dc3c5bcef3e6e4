# Shared by scripts/run and scripts/test.

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
RUN_USER=navoq

# The compiler cache serves every clone of the repository: paths below the checkout are hashed
# relative to it, and the working directory is left out of the hash.
export CCACHE_BASEDIR="$here"
export CCACHE_NOHASHDIR=true

# Runs setup unless this exact setup script, with these Node package locks, already ran to
# completion on this machine (a changed lock file must reinstall its packages).
ensure_setup() {
  local stamp="$here/build/.setup-stamp"
  local sum
  sum="$(cat "$here/scripts/setup" "$here/tests/provider-sdk/package-lock.json" \
    "$here/runtime/node/pdfium/package-lock.json" | sha256sum | cut -d' ' -f1)"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$sum" ] || [ ! -e "$here/runtime/postgres/bin" ]; then
    if [ "$(id -u)" -eq 0 ]; then bash "$here/scripts/setup"; else sudo bash "$here/scripts/setup"; fi
    mkdir -p "$here/build"
    echo "$sum" > "$stamp"
  fi
}

# As root, the programs run as the unprivileged user: PostgreSQL refuses root. That user must be
# able to reach the checkout, so give every directory above it the search bit it may lack.
as_run_user() {
  if [ "$(id -u)" -ne 0 ]; then
    "$@"
    return
  fi
  local d="$here"
  while [ "$d" != "/" ]; do
    if ! runuser -u "$RUN_USER" -- test -x "$d" 2>/dev/null; then chmod o+x "$d"; fi
    d="$(dirname "$d")"
  done
  runuser -u "$RUN_USER" -- "$@"
}

# Makes a directory writable by the user the programs run as.
own_dir() {
  mkdir -p "$1"
  if [ "$(id -u)" -eq 0 ]; then chown -R "$RUN_USER" "$1"; fi
}

cmake_build() {
  local dir="$1"; shift
  cmake -S "$here" -B "$here/build/$dir" -G Ninja "$@" >/dev/null
  ninja -C "$here/build/$dir"
}
