#!/usr/bin/env bash
# The renderer's split and render beside poppler's pdfseparate and pdftoppm doing the same work
# (one process per page, as the PDF route runs them; render at 144 dpi, the renderer's 2 pixels
# per point), on the generated 50-page PDF; then the Google Benchmark program (Prepare of 50 and
# 300 pages, the renderer's start-up, the child runner beside posix_spawn).
#
#   bench/prepare/run.sh <release bin dir (holding prepare_bench, node, pdfium/)> [work dir]
#
# Needs hyperfine and poppler-utils (both installed by scripts/setup).
set -euo pipefail

bin="${1:?usage: run.sh <release bin dir> [work dir]}"
work="${2:-$(mktemp -d)}"
mkdir -p "$work"
pages=50
pdf="$work/bench-$pages.pdf"
"$bin/prepare_bench" write-pdf "$pdf" "$pages"
flags="--max-old-space-size=192 --disable-wasm-trap-handler --liftoff-only --wasm-max-mem-pages=8192"
renderer="env -i LC_ALL=C $bin/node $flags $bin/pdfium/navoq-pdfium.mjs"

cat > "$work/split-renderer.sh" <<SH
rm -rf "$work/out"; mkdir -p "$work/out"
for i in \$(seq 1 $pages); do $renderer split "$pdf" \$i "$work/out/page-\$i.pdf"; done
SH
cat > "$work/split-poppler.sh" <<SH
rm -rf "$work/out"; mkdir -p "$work/out"
for i in \$(seq 1 $pages); do pdfseparate -f \$i -l \$i "$pdf" "$work/out/page-%d.pdf"; done
SH
cat > "$work/render-renderer.sh" <<SH
rm -rf "$work/out"; mkdir -p "$work/out"
for i in \$(seq 1 $pages); do $renderer render "$pdf" \$i "$work/out/page-\$i.png"; done
SH
cat > "$work/render-poppler.sh" <<SH
rm -rf "$work/out"; mkdir -p "$work/out"
for i in \$(seq 1 $pages); do pdftoppm -r 144 -png -f \$i -l \$i -singlefile "$pdf" "$work/out/page-\$i"; done
SH

hyperfine --warmup 1 --runs 3 \
  -n "navoq-pdfium split ($pages pages)" "bash $work/split-renderer.sh" \
  -n "pdfseparate ($pages pages)" "bash $work/split-poppler.sh" \
  -n "navoq-pdfium render ($pages pages)" "bash $work/render-renderer.sh" \
  -n "pdftoppm -r 144 ($pages pages)" "bash $work/render-poppler.sh"

(cd "$work" && "$bin/prepare_bench")
