#!/usr/bin/env bash
# Times navoq-doc-convert on single-page PDFs written by this script, beside a bare baseline
# (`cat` of the same file: process start and one read) and pdftotext, and reports each file's
# result line and peak memory. Given a second converter (an earlier build, say), it is timed in
# the same run, and a closing table sets the medians side by side.
#
#   bench/convert/pdf_bench.sh [path/to/navoq-doc-convert [path/to/other/navoq-doc-convert]]
#   (default: build/release/bin/navoq-doc-convert)
#
# Files: a page of Latin text, a page of CJK text from a non-embedded font, a blank page, a page
# tree of 10,000 nodes (the most the checks walk), a 128-level deep tree, a page whose content
# stream inflates to 40 MiB of blanks, and twenty levels of forms each drawing the next twice
# (a million form uses in 4 KB; its result line only).
set -euo pipefail
export LC_ALL=C  # ${#s} counts bytes

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
convert="${1:-$here/build/release/bin/navoq-doc-convert}"
[ -x "$convert" ] || { echo "pdf_bench: no converter at $convert" >&2; exit 1; }
other="${2:-}"
[ -z "$other" ] || [ -x "$other" ] || { echo "pdf_bench: no converter at $other" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "pdf_bench: hyperfine is missing (scripts/setup)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/pdf-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# ---- A PDF writer: objects in order, a cross-reference table with exact offsets. ----
objs=()
obj() { objs+=("$1"); }
stream() { printf '<< /Length %d %s >>\nstream\n%s\nendstream' "${#1}" "${2:-}" "$1"; }
write_pdf() {  # write_pdf <file>; object 1 is the catalog
  local out="%PDF-1.7"$'\n' offsets=() i piece pos
  pos=${#out}
  for i in "${!objs[@]}"; do
    offsets+=("$pos")
    piece="$((i + 1)) 0 obj"$'\n'"${objs[$i]}"$'\n'"endobj"$'\n'
    out+="$piece"
    pos=$((pos + ${#piece}))
  done
  local xref="$pos" n=$((${#objs[@]} + 1))
  out+="xref"$'\n'"0 $n"$'\n'"0000000000 65535 f "$'\n'
  for i in "${offsets[@]}"; do out+="$(printf '%010d 00000 n ' "$i")"$'\n'; done
  out+="trailer"$'\n'"<< /Size $n /Root 1 0 R >>"$'\n'"startxref"$'\n'"$xref"$'\n'"%%EOF"$'\n'
  printf '%s' "$out" > "$1"
  objs=()
}
one_page() {  # one_page <file> <content> <resources>
  obj "<< /Type /Catalog /Pages 2 0 R >>"
  obj "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>"
  if [ -n "$2" ]; then
    obj "<< /Type /Page /Parent 2 0 R /Resources $3 /Contents 4 0 R >>"
    obj "$(stream "$2")"
  else
    obj "<< /Type /Page /Parent 2 0 R >>"
  fi
  write_pdf "$1"
}

helvetica="<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >> >> >>"
song="<< /Font << /F1 << /Type /Font /Subtype /Type0 /BaseFont /STSong-Light /Encoding /UniGB-UCS2-H /DescendantFonts [<< /Type /Font /Subtype /CIDFontType0 /BaseFont /STSong-Light /CIDSystemInfo << /Registry (Adobe) /Ordering (GB1) /Supplement 2 >> /DW 1000 >>] >> >> >>"

latin="BT /F1 20 Tf 72 740 Td (A heading for the page) Tj /F1 10 Tf 0 -30 Td 12 TL"
for i in $(seq 1 60); do latin+=" (Line $i of body text, set in ten point type with enough words to fill it.) '"; done
one_page "$work/latin.pdf" "$latin ET" "$helvetica"

cjk="BT /F1 12 Tf 72 740 Td 15 TL"
for i in $(seq 1 45); do cjk+=" <4E2D658765876728683C5F0F8F6C63624E3A6807908A6587672C4E2D658765876728683C5F0F8F6C6362> '"; done
one_page "$work/cjk.pdf" "$cjk ET" "$song"

one_page "$work/blank.pdf" "" ""

obj "<< /Type /Catalog /Pages 2 0 R >>"
kids="3 0 R"
for i in $(seq 4 10001); do kids+=" $i 0 R"; done
obj "<< /Type /Pages /Kids [$kids] /Count 1 /MediaBox [0 0 612 792] >>"
obj "<< /Type /Page /Parent 2 0 R >>"
for i in $(seq 4 10001); do obj "<< /Type /Pages /Parent 2 0 R /Kids [] /Count 0 >>"; done
write_pdf "$work/wide_tree.pdf"

obj "<< /Type /Catalog /Pages 2 0 R >>"
obj "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>"
for i in $(seq 3 129); do obj "<< /Type /Pages /Parent $((i - 1)) 0 R /Kids [$((i + 1)) 0 R] /Count 1 >>"; done
obj "<< /Type /Page /Parent 129 0 R >>"
write_pdf "$work/deep_tree.pdf"

# 40 MiB of blanks in one deflated content stream (perl's core Compress::Zlib writes it).
perl -MCompress::Zlib -e '
  use strict; my ($path) = @ARGV; my $z = compress(" " x (40 << 20), 9);
  my @o = ("<< /Type /Catalog /Pages 2 0 R >>",
           "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>",
           "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>",
           "<< /Length " . length($z) . " /Filter /FlateDecode >>\nstream\n$z\nendstream");
  my $out = "%PDF-1.7\n"; my @off;
  for my $i (0..$#o) { push @off, length $out; $out .= ($i + 1) . " 0 obj\n$o[$i]\nendobj\n"; }
  my $x = length $out; my $n = @o + 1;
  $out .= "xref\n0 $n\n0000000000 65535 f \n"; $out .= sprintf("%010d 00000 n \n", $_) for @off;
  $out .= "trailer\n<< /Size $n /Root 1 0 R >>\nstartxref\n$x\n%%EOF\n";
  open my $f, ">:raw", $path or die; print $f $out; close $f;' "$work/inflating.pdf"

# Form i draws form i+1 twice; the innermost one shows a word.
helvetica_form="/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources $helvetica"
obj "<< /Type /Catalog /Pages 2 0 R >>"
obj "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>"
obj "<< /Type /Page /Parent 2 0 R /Contents 24 0 R /Resources << /XObject << /X 4 0 R >> >> >>"
for i in $(seq 4 22); do
  obj "$(stream "/X Do /X Do" "/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /XObject << /X $((i + 1)) 0 R >> >>")"
done
obj "$(stream "BT /F1 12 Tf 72 700 Td (deep) Tj ET" "$helvetica_form")"
obj "$(stream "/X Do /X Do")"
write_pdf "$work/nested_forms.pdf"

files=(latin cjk blank wide_tree deep_tree inflating)

echo "== result lines"
for f in "${files[@]}" nested_forms; do
  line="$("$convert" --input "$work/$f.pdf" --format pdf | cut -c1-100)"
  rss=""
  if [ -x /usr/bin/time ]; then
    rss="$(/usr/bin/time -f '%M' "$convert" --input "$work/$f.pdf" --format pdf 2>&1 >/dev/null | tail -1) KiB"
  fi
  printf '%-10s %8d bytes  peak %-12s %s\n' "$f" "$(stat -c %s "$work/$f.pdf")" "$rss" "$line"
done

# pdftotext (Debian's poppler-utils, for this benchmark only) is the peer: text of one page.
peer=()
command -v pdftotext >/dev/null && peer=(pdftotext)
echo "== timings (converter beside cat of the same file${peer:+ and pdftotext}${other:+ and $other})"
summary=()
for f in "${files[@]}"; do
  extra=()
  if [ -n "$other" ]; then
    extra+=(-n "other $f" "$other --input $work/$f.pdf --format pdf")
  fi
  if [ "${#peer[@]}" -gt 0 ]; then
    extra+=(-n "pdftotext $f" "pdftotext -q -l 1 $work/$f.pdf $work/$f.txt")
  fi
  hyperfine --style basic --warmup 3 --min-runs 30 -N -i --export-csv "$work/$f.csv" \
    -n "cat $f" "cat $work/$f.pdf" \
    -n "convert $f" "$convert --input $work/$f.pdf --format pdf" "${extra[@]}" 2>/dev/null |
    grep -E '^(Benchmark|  Time)'
  summary+=("$f")
done

# Medians in milliseconds (hyperfine's CSV holds seconds), and the converter over pdftotext.
echo "== medians (ms)"
printf '%-10s %10s %10s %10s %8s\n' file other convert pdftotext ratio
for f in "${summary[@]}"; do
  awk -F, -v f="$f" '
    NR > 1 { split($1, name, " "); median[name[1]] = $4 * 1000 }
    END {
      o = ("other" in median) ? sprintf("%.1f", median["other"]) : "-"
      p = ("pdftotext" in median) ? sprintf("%.1f", median["pdftotext"]) : "-"
      r = ("pdftotext" in median) ? sprintf("%.2f", median["convert"] / median["pdftotext"]) : "-"
      printf "%-10s %10s %10.1f %10s %8s\n", f, o, median["convert"], p, r
    }' "$work/$f.csv"
done
