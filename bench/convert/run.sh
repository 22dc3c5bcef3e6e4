#!/usr/bin/env bash
# Converter against pandoc on the same docx, odt and epub files of 1, 20 and 200 pages: time per
# document (hyperfine) and peak resident memory (/usr/bin/time -v), side by side.
#
#   bench/convert/run.sh <path to navoq-doc-convert> [work dir]
#
# Needs pandoc (Debian package "pandoc"; only for this benchmark) and hyperfine.
set -euo pipefail

conv="${1:?usage: run.sh <navoq-doc-convert> [work dir]}"
work="${2:-$(mktemp -d)}"
mkdir -p "$work"
command -v pandoc >/dev/null || { echo "pandoc is not installed (apt-get install pandoc)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }

# One "page": a heading, mixed Chinese and English paragraphs with emphasis and a link, a nested
# list and a small table; about 450 words.
page() {
  local n="$1"
  cat <<MD
## 第 $n 节 Section $n

这是第 $n 页的正文，用于测试转换速度。The quick brown fox jumps over the lazy dog, **bold words**
and *italic words* and a [link](https://example.com/page/$n). 知识库中的文档通常包含较长的段落，
段落里有中文、English words、数字 12345 和标点符号。Lorem ipsum dolor sit amet, consectetur
adipiscing elit, sed do eiusmod tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim
veniam, quis nostrud exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat.

Duis aute irure dolor in reprehenderit in voluptate velit esse cillum dolore eu fugiat nulla
pariatur. 第二段继续描述这一节的内容，包括若干要点和一个表格。Excepteur sint occaecat cupidatat
non proident, sunt in culpa qui officia deserunt mollit anim id est laborum. Sed ut perspiciatis
unde omnis iste natus error sit voluptatem accusantium doloremque laudantium, totam rem aperiam.

- 要点一 first point with **emphasis**
- 要点二 second point
  - 子项 nested item one
  - 子项 nested item two
- 要点三 third point

1. 步骤一 step one
2. 步骤二 step two
3. 步骤三 step three

| 名称 | 数量 | 说明 |
|------|-----:|------|
| 苹果 apple | $n | 红色的水果 red fruit |
| 香蕉 banana | $((n * 2)) | 黄色的水果 yellow fruit |
| 橙子 orange | $((n * 3)) | 橙色的水果 orange fruit |

Nemo enim ipsam voluptatem quia voluptas sit aspernatur aut odit aut fugit, sed quia consequuntur
magni dolores eos qui ratione voluptatem sequi nesciunt. 最后一段总结本页内容，并引出下一页的
主题。Neque porro quisquam est, qui dolorem ipsum quia dolor sit amet, consectetur, adipisci velit.

MD
}

for pages in 1 20 200; do
  md="$work/doc-$pages.md"
  if [ ! -f "$md" ]; then
    { echo "# 基准文档 Benchmark document ($pages pages)"; echo; for i in $(seq 1 "$pages"); do page "$i"; done; } > "$md"
  fi
  for fmt in docx odt epub; do
    [ -f "$work/doc-$pages.$fmt" ] || pandoc "$md" -o "$work/doc-$pages.$fmt" --metadata title="Benchmark $pages"
  done
done

peak_kb() {  # peak resident set of one run, in KiB
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}

results="$work/results.md"
{
  echo "| file | navoq-doc-convert | pandoc | speed-up | peak RSS navoq | peak RSS pandoc |"
  echo "|---|---:|---:|---:|---:|---:|"
} > "$results"
for pages in 1 20 200; do
  for fmt in docx odt epub; do
    f="$work/doc-$pages.$fmt"
    json="$work/hf-$pages-$fmt.json"
    runs=(--warmup 2 --min-runs 10)
    [ "$pages" = 200 ] && runs=(--warmup 1 --min-runs 5)
    hyperfine -N "${runs[@]}" --export-json "$json" \
      -n navoq "$conv --input $f --format $fmt" \
      -n pandoc "pandoc -f $fmt -t gfm -o /dev/null $f" >/dev/null
    read -r t_navoq t_pandoc < <(python3 -c '
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
print(r["navoq"], r["pandoc"])' "$json")
    m_navoq=$(peak_kb "$conv" --input "$f" --format "$fmt")
    m_pandoc=$(peak_kb pandoc -f "$fmt" -t gfm -o /dev/null "$f")
    python3 -c '
import sys
f, tn, tp, mn, mp = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
print(f"| {f} | {tn*1000:.2f} ms | {tp*1000:.1f} ms | {tp/tn:.1f}x | {mn/1024:.1f} MiB | {mp/1024:.1f} MiB |")
' "$(basename "$f")" "$t_navoq" "$t_pandoc" "$m_navoq" "$m_pandoc" >> "$results"
  done
done
cat "$results"
