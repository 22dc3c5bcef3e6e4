#!/usr/bin/env bash
# Runs the converter over every file that gather.sh collected, each under a time and a memory
# limit, and prints per format: files, ok, each failure code, crashes, median and maximum time and
# peak resident memory. A crash is a conversion child that ended other than by a clean exit: the
# parent always prints a result line, so the children are watched through strace. Under the
# sanitizer build every report is kept in <out>/asan.* and counted as a crash too.
#
#   bench/corpus/run.sh <navoq-doc-convert> <corpus dir> [out dir]
#
# JOBS (default: half the cores) files run at once; TIME_LIMIT (s, default 120) and MEM_LIMIT
# (address space in MiB, default 4096; not applied to a sanitizer build) bound each run.
set -euo pipefail

conv="$(realpath "${1:?usage: run.sh <navoq-doc-convert> <corpus dir> [out dir]}")"
corpus="$(realpath "${2:?usage: run.sh <navoq-doc-convert> <corpus dir> [out dir]}")"
out="${3:-$corpus/run-$(date +%Y%m%d-%H%M%S)}"
jobs="${JOBS:-$(($(nproc) / 2 > 0 ? $(nproc) / 2 : 1))}"
export TIME_LIMIT="${TIME_LIMIT:-120}" MEM_LIMIT="${MEM_LIMIT:-4096}" conv out
command -v strace >/dev/null || { echo "strace is not installed (apt-get install strace)" >&2; exit 1; }
mkdir -p "$out/trace"
out="$(realpath "$out")"

asan=0
if grep -q __asan_init "$conv"; then asan=1; fi
export asan
if [ "$asan" = 1 ]; then
  # LeakSanitizer cannot run under ptrace.
  export ASAN_OPTIONS="detect_leaks=0:log_path=$out/asan:exitcode=99"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$out/asan"
fi

one() {
  local f="$1" fmt id line rc status crash
  fmt="$(basename "$(dirname "$f")")"
  id="$(printf '%s' "$f" | md5sum | cut -c1-12)"
  local limit=()
  [ "$asan" = 1 ] || limit=(prlimit "--as=$((MEM_LIMIT << 20))")
  set +e
  line="$(timeout -s KILL "$TIME_LIMIT" "${limit[@]}" /usr/bin/time -f '%e %M' -o "$out/trace/$id.time" \
    strace -f -q -o "$out/trace/$id.strace" -e trace=none -e signal=none \
    "$conv" --input "$f" --format "$fmt" 2>/dev/null)"
  rc=$?
  set -e
  status="$(printf '%s' "$line" | sed -n 's/.*"code":"\([A-Za-z]*\)".*/\1/p')"
  if [ -z "$status" ]; then
    case "$line" in *'"ok":true'*) status=ok ;; *) status="exit$rc" ;; esac
  fi
  # The parent's own end is the last line; a child that did not exit with 0 crashed.
  crash=0
  if grep -v 'exited with 0 +++' "$out/trace/$id.strace" | grep -q '+++'; then crash=1; fi
  read -r secs kb <"$out/trace/$id.time" 2>/dev/null || { secs=0; kb=0; }
  # /usr/bin/time may prefix a note ("Command exited with non-zero status").
  secs="$(tail -n 1 "$out/trace/$id.time" | cut -d' ' -f1)"
  kb="$(tail -n 1 "$out/trace/$id.time" | cut -d' ' -f2)"
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$fmt" "$status" "$crash" "$secs" "$kb" "$f"
  if [ "$crash" = 0 ]; then rm -f "$out/trace/$id.strace"; fi
  rm -f "$out/trace/$id.time"
}
export -f one

find "$corpus/files" -type f -print0 | sort -z |
  xargs -0 -n 1 -P "$jobs" bash -c 'one "$1"' _ >"$out/results.tsv"
if [ "$asan" = 1 ] && compgen -G "$out/asan.*" >/dev/null; then
  echo "sanitizer reports: $(ls "$out"/asan.* | wc -l) in $out" >&2
fi

python3 - "$out/results.tsv" <<'PY'
import collections, statistics, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
by = collections.defaultdict(list)
for r in rows:
    by[r[0]].append(r)
codes = ["ok", "needsOcr", "unsupported", "malformed", "encrypted", "resourceLimit", "missingPart", "io"]
other = sorted({r[1] for r in rows} - set(codes))
cols = codes + other
print("| format | files | " + " | ".join(cols) + " | crashes | median s | max s | median MiB | max MiB |")
print("|---" * (len(cols) + 7) + "|")
total = collections.Counter()
for fmt in sorted(by):
    rs = by[fmt]
    c = collections.Counter(r[1] for r in rs)
    total.update(c)
    crashes = sum(int(r[2]) for r in rs)
    total["crashes"] += crashes
    secs = [float(r[3]) for r in rs]
    mib = [int(r[4]) / 1024 for r in rs]
    print(f"| {fmt} | {len(rs)} | " + " | ".join(str(c.get(k, 0)) for k in cols) +
          f" | {crashes} | {statistics.median(secs):.2f} | {max(secs):.2f} | "
          f"{statistics.median(mib):.0f} | {max(mib):.0f} |")
print(f"| all | {len(rows)} | " + " | ".join(str(total.get(k, 0)) for k in cols) +
      f" | {total['crashes']} | | | | |")
PY
echo "per file: $out/results.tsv" >&2
