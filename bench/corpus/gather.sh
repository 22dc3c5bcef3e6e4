#!/usr/bin/env bash
# Gathers real documents made by other programs: the test files shipped in Debian source packages
# of office-format libraries, document converters and PDF tools. Files are copied into
# <dir>/files/<format>/ under a name that keeps the package, so a failure can be traced back.
#
#   bench/corpus/gather.sh <dir> [package ...]
#
# The source packages come through apt with a private deb-src list built from this machine's own
# apt sources (the same mirror and release), so the system's apt state is not touched.
set -euo pipefail

dir="${1:?usage: gather.sh <dir> [package ...]}"
shift
packages=("$@")
if [ ${#packages[@]} -eq 0 ]; then
  packages=(libapache-poi-java pandoc qpdf openpyxl python-xlrd python-odf python-docx
            libxlsxwriter catdoc antiword libodfgen epubcheck libreoffice-dictionaries
            poppler pdfminer pdf.js-common mupdf libe-book libetonyek libmwaw
            libstaroffice libwpd libwps libvisio libcdr libmspub libfreehand libabw)
fi
mkdir -p "$dir/src" "$dir/files" "$dir/apt/lists/partial" "$dir/apt/cache/archives/partial"
chmod 755 "$dir" "$dir/src" "$dir/apt" # apt's download user writes there

release="$(. /etc/os-release && echo "$VERSION_CODENAME")"
mirror="$(apt-get indextargets --format '$(REPO_URI)' 'Created-By: Packages' "Release: $release" |
  head -n 1)"
if [ -z "$mirror" ]; then
  echo "gather: cannot find the package mirror in the apt sources" >&2
  exit 1
fi
echo "deb-src ${mirror} ${release} main contrib" >"$dir/apt/sources.list"
aptopts=(-o "Dir::State::Lists=$dir/apt/lists" -o "Dir::Cache=$dir/apt/cache"
         -o "Dir::Etc::SourceList=$dir/apt/sources.list" -o "Dir::Etc::SourceParts=/dev/null")
apt-get "${aptopts[@]}" update -qq

for p in "${packages[@]}"; do
  if [ -d "$dir/src/$p" ]; then continue; fi
  mkdir -p "$dir/src/$p.tmp"
  if (cd "$dir/src/$p.tmp" && apt-get "${aptopts[@]}" source --download-only "$p" >/dev/null 2>&1 &&
      dpkg-source --no-check --skip-patches -x ./*.dsc tree >/dev/null 2>&1); then
    mv "$dir/src/$p.tmp/tree" "$dir/src/$p"
    echo "gather: $p"
  else
    echo "gather: $p: no source package" >&2
  fi
  rm -rf "$dir/src/$p.tmp"
done

# Every file whose extension is a format the converter takes, by its lower-cased extension.
formats="doc docx docm odt ppt pps pot pptx pptm ppsx ppsm rtf epub csv xlsx xlsm ods odp xlsb xls pdf"
for p in "${packages[@]}"; do
  [ -d "$dir/src/$p" ] || continue
  find "$dir/src/$p" -type f -size -100M -print0 |
    while IFS= read -r -d '' f; do
      ext="${f##*.}"
      ext="${ext,,}"
      case " $formats " in *" $ext "*) ;; *) continue ;; esac
      mkdir -p "$dir/files/$ext"
      rel="${f#"$dir/src/"}"
      cp "$f" "$dir/files/$ext/${rel//\//__}"
    done
done
for d in "$dir"/files/*/; do
  printf '%-6s %6d\n' "$(basename "$d")" "$(find "$d" -type f | wc -l)"
done
