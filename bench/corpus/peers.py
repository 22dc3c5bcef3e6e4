#!/usr/bin/python3
"""For every file that the converter refused in a run of run.sh, asks a peer reader whether it
opens the file: pandoc (docx, odt, epub, rtf), openpyxl (xlsx, xlsm), xlrd (xls), odfpy (ods, odp)
and pdftotext (one-page PDFs). Prints the refused files that a peer opens, grouped by format and
failure code, so that each group can be checked against the failure its format's rules name.

    bench/corpus/peers.py <run dir>/results.tsv > peers.tsv

The Python readers are Debian packages (python3-openpyxl, python3-xlrd, python3-odf), hence the
system interpreter.
"""
import collections
import subprocess
import sys


def run(cmd, timeout=60):
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        return p.returncode == 0, p.stdout
    except (subprocess.TimeoutExpired, OSError):
        return False, b""


def py(code, path):
    return run([sys.executable, "-c", code, path])[0]


def opens(fmt, path):
    if fmt in ("docx", "docm", "odt", "epub", "rtf"):
        reader = {"docm": "docx"}.get(fmt, fmt)
        return run(["pandoc", "-f", reader, "-t", "plain", path])[0]
    if fmt in ("xlsx", "xlsm"):
        return py("import openpyxl,sys; wb=openpyxl.load_workbook(sys.argv[1], read_only=True)\n"
                  "for ws in wb.worksheets:\n for r in ws.iter_rows(values_only=True): pass", path)
    if fmt == "xls":
        return py("import xlrd,sys; b=xlrd.open_workbook(sys.argv[1])\n"
                  "for s in b.sheets(): [s.row_values(i) for i in range(s.nrows)]", path)
    if fmt in ("ods", "odp"):
        return py("import odf.opendocument,sys; odf.opendocument.load(sys.argv[1])", path)
    if fmt == "pdf":
        ok, out = run(["pdfinfo", path])
        pages = [l for l in out.decode("latin-1").splitlines() if l.startswith("Pages:")]
        if not ok or not pages or pages[0].split()[1] != "1":
            return False
        return run(["pdftotext", path, "-"])[0]
    return None


rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
groups = collections.Counter()
for fmt, status, crash, secs, kb, path in rows:
    if status == "ok":
        continue
    o = opens(fmt, path)
    if o is None:
        continue
    groups[(fmt, status, "peer opens" if o else "peer refuses")] += 1
    if o:
        print(f"{fmt}\t{status}\t{path}", flush=True)
for (fmt, status, peer), n in sorted(groups.items()):
    print(f"# {fmt} {status}: {n} {peer}", file=sys.stderr)
