// navoq-pdfium: page information, single-page extraction, page rendering and text layout of PDF
// files, over PDFium compiled to WebAssembly (pdfium.wasm beside this script).
//
//   navoq-pdfium.mjs --version
//   navoq-pdfium.mjs info <pdf>                     "Pages: n" and "Encrypted: no|yes ..." lines
//   navoq-pdfium.mjs split <pdf> <page> <out.pdf>   a one-page PDF of that page
//   navoq-pdfium.mjs render <pdf> <page> <out.png>  a PNG of that page
//   navoq-pdfium.mjs layout <pdf> <first> <last>    page/line/word boxes as XML, top-down
//
// The server runs it on untrusted documents with bounded memory and an empty environment; it
// writes nothing but its one output file (created new, owner-only) and its standard output.
// Exit statuses: 0 success, 10 malformed document, 11 encrypted, 12 resource limit, 13 I/O
// failure, 14 protocol (a wrong command line).

import { closeSync, fstatSync, openSync, readFileSync, readSync, writeSync, constants } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

import { init } from '@embedpdf/pdfium';

const VERSION = 'navoq-pdfium 1.0 (PDFium, @embedpdf/pdfium 2.15.1)';

const EXIT_MALFORMED = 10;
const EXIT_ENCRYPTED = 11;
const EXIT_RESOURCE = 12;
const EXIT_IO = 13;
const EXIT_PROTOCOL = 14;

const MAX_INPUT_BYTES = 524288000;
const MAX_IMAGE_BYTES = 20971520;
const MAX_IMAGE_PIXELS = 24000000;
// A rendered page: 2 pixels per point (144 dpi), never wider or taller than this.
const RENDER_SCALE = 2;
const MAX_IMAGE_SIDE = 10000;
const MAX_LAYOUT_PAGES = 25;

// PDFium's load errors.
const FPDF_ERR_PASSWORD = 4;
const FPDF_ERR_SECURITY = 5;
// Render flags: annotations, no native text output.
const FPDF_ANNOT = 0x01;
const FPDF_REVERSE_BYTE_ORDER = 0x10;

class Failure extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

const fail = (status, message) => {
  throw new Failure(status, message);
};

function pageNumber(text) {
  if (!/^[0-9]{1,9}$/.test(text ?? '')) fail(EXIT_PROTOCOL, `not a page number: ${text}`);
  const n = Number(text);
  if (n < 1) fail(EXIT_PROTOCOL, `not a page number: ${text}`);
  return n;
}

function readInput(path) {
  let fd;
  try {
    fd = openSync(path, constants.O_RDONLY | constants.O_NOFOLLOW);
  } catch (err) {
    fail(EXIT_IO, `open ${path}: ${err.code ?? err.message}`);
  }
  try {
    const st = fstatSync(fd);
    if (!st.isFile()) fail(EXIT_IO, `${path}: not a regular file`);
    if (st.size > MAX_INPUT_BYTES) fail(EXIT_RESOURCE, `${path}: too large`);
    if (st.size === 0) fail(EXIT_MALFORMED, `${path}: empty`);
    const buf = Buffer.allocUnsafe(st.size);
    let off = 0;
    while (off < st.size) {
      const n = readSync(fd, buf, off, st.size - off, off);
      if (n === 0) fail(EXIT_IO, `${path}: shorter than its size`);
      off += n;
    }
    return buf;
  } finally {
    closeSync(fd);
  }
}

// Writes a new owner-only file; an existing file (or link) at the path is an error.
function writeOutput(path, data) {
  let fd;
  try {
    fd = openSync(path, constants.O_WRONLY | constants.O_CREAT | constants.O_EXCL | constants.O_NOFOLLOW, 0o600);
  } catch (err) {
    fail(EXIT_IO, `create ${path}: ${err.code ?? err.message}`);
  }
  try {
    let off = 0;
    while (off < data.length) off += writeSync(fd, data, off, data.length - off);
  } catch (err) {
    fail(EXIT_IO, `write ${path}: ${err.code ?? err.message}`);
  } finally {
    closeSync(fd);
  }
}

async function loadPdfium() {
  const here = dirname(fileURLToPath(import.meta.url));
  let wasmBinary;
  try {
    wasmBinary = readFileSync(join(here, 'pdfium.wasm'));
  } catch (err) {
    fail(EXIT_IO, `pdfium.wasm: ${err.code ?? err.message}`);
  }
  // Nothing of the module may reach the output stream.
  const lib = await init({ wasmBinary, print: () => {}, printErr: () => {} });
  lib.PDFiumExt_Init();
  return lib;
}

// One open document; its bytes stay in WebAssembly memory while it is open.
class Document {
  constructor(lib, bytes) {
    this.lib = lib;
    this.mem = lib.pdfium.wasmExports.malloc(bytes.length);
    if (!this.mem) fail(EXIT_RESOURCE, 'out of memory');
    lib.pdfium.HEAPU8.set(bytes, this.mem);
    this.doc = lib.FPDF_LoadMemDocument(this.mem, bytes.length, '');
    if (!this.doc) {
      const err = lib.FPDF_GetLastError();
      this.close();
      this.loadError = err;
      return;
    }
    this.encrypted = lib.FPDF_GetSecurityHandlerRevision(this.doc) !== -1 || lib.EPDF_IsEncrypted(this.doc);
    this.pages = lib.FPDF_GetPageCount(this.doc);
  }

  // Fails as the command line's callers expect for a document that cannot be used.
  requireUsable() {
    if (this.loadError === FPDF_ERR_PASSWORD || this.loadError === FPDF_ERR_SECURITY) fail(EXIT_ENCRYPTED, 'encrypted');
    if (this.loadError !== undefined) fail(EXIT_MALFORMED, `cannot load (error ${this.loadError})`);
    if (this.encrypted) fail(EXIT_ENCRYPTED, 'encrypted');
    if (this.pages < 1) fail(EXIT_MALFORMED, 'no pages');
  }

  requirePage(n) {
    if (n > this.pages) fail(EXIT_PROTOCOL, `page ${n} of ${this.pages}`);
  }

  close() {
    if (this.doc) this.lib.FPDF_CloseDocument(this.doc);
    if (this.mem) this.lib.pdfium.wasmExports.free(this.mem);
    this.doc = 0;
    this.mem = 0;
  }
}

function info(lib, args) {
  if (args.length !== 1) fail(EXIT_PROTOCOL, 'usage: info <pdf>');
  const d = new Document(lib, readInput(args[0]));
  try {
    if (d.loadError === FPDF_ERR_PASSWORD || d.loadError === FPDF_ERR_SECURITY) {
      return 'Encrypted: yes (password required)\n';
    }
    if (d.loadError !== undefined) fail(EXIT_MALFORMED, `cannot load (error ${d.loadError})`);
    const version = lib.pdfium.wasmExports.malloc(4);
    let ver = '';
    if (version && lib.FPDF_GetFileVersion(d.doc, version)) {
      const v = lib.pdfium.getValue(version, 'i32');
      ver = `PDF version: ${Math.floor(v / 10)}.${v % 10}\n`;
    }
    if (version) lib.pdfium.wasmExports.free(version);
    return `Pages: ${d.pages}\nEncrypted: ${d.encrypted ? 'yes' : 'no'}\n${ver}`;
  } finally {
    d.close();
  }
}

// Reads a PDFium file writer's bytes out of WebAssembly memory.
function savedBytes(lib, doc) {
  const writer = lib.PDFiumExt_OpenFileWriter();
  if (!writer) fail(EXIT_RESOURCE, 'out of memory');
  try {
    if (!lib.PDFiumExt_SaveAsCopy(doc, writer)) fail(EXIT_MALFORMED, 'cannot save the page');
    const size = lib.PDFiumExt_GetFileWriterSize(writer);
    const buf = lib.pdfium.wasmExports.malloc(size);
    if (!buf) fail(EXIT_RESOURCE, 'out of memory');
    try {
      lib.PDFiumExt_GetFileWriterData(writer, buf, size);
      return Buffer.from(lib.pdfium.HEAPU8.subarray(buf, buf + size));
    } finally {
      lib.pdfium.wasmExports.free(buf);
    }
  } finally {
    lib.PDFiumExt_CloseFileWriter(writer);
  }
}

function split(lib, args) {
  if (args.length !== 3) fail(EXIT_PROTOCOL, 'usage: split <pdf> <page> <out.pdf>');
  const n = pageNumber(args[1]);
  const d = new Document(lib, readInput(args[0]));
  try {
    d.requireUsable();
    d.requirePage(n);
    const out = lib.FPDF_CreateNewDocument();
    if (!out) fail(EXIT_RESOURCE, 'out of memory');
    try {
      if (!lib.FPDF_ImportPages(out, d.doc, String(n), 0)) fail(EXIT_MALFORMED, `cannot import page ${n}`);
      writeOutput(args[2], savedBytes(lib, out));
    } finally {
      lib.FPDF_CloseDocument(out);
    }
  } finally {
    d.close();
  }
  return '';
}

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(bufs) {
  let c = 0xffffffff;
  for (const b of bufs) for (let i = 0; i < b.length; i++) c = CRC_TABLE[(c ^ b[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32([head.subarray(4), data]), 0);
  return [head, data, crc];
}

// An 8-bit RGB PNG of `rgb` rows (each led by its filter byte).
function encodePNG(width, height, rows) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // colour type: RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    ...chunk('IHDR', ihdr),
    ...chunk('IDAT', deflateSync(rows, { level: 6 })),
    ...chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Pixel size of a page of w × h points at `scale`, aspect ratio kept, within the limits.
function imageSize(w, h, scale) {
  let s = scale;
  s = Math.min(s, MAX_IMAGE_SIDE / w, MAX_IMAGE_SIDE / h);
  if (w * s * h * s > MAX_IMAGE_PIXELS) s = Math.sqrt(MAX_IMAGE_PIXELS / (w * h));
  let width = Math.max(1, Math.floor(w * s));
  let height = Math.max(1, Math.floor(h * s));
  while (width * height > MAX_IMAGE_PIXELS) {
    // Only rounding can leave it over: shrink the longer side by one pixel at a time.
    if (width >= height) width--;
    else height--;
  }
  return [width, height];
}

function renderPage(lib, page, width, height) {
  const bitmap = lib.FPDFBitmap_Create(width, height, 0);
  if (!bitmap) fail(EXIT_RESOURCE, 'out of memory for the bitmap');
  try {
    lib.FPDFBitmap_FillRect(bitmap, 0, 0, width, height, 0xffffffff);
    lib.FPDF_RenderPageBitmap(bitmap, page, 0, 0, width, height, 0, FPDF_ANNOT | FPDF_REVERSE_BYTE_ORDER);
    const stride = lib.FPDFBitmap_GetStride(bitmap);
    const base = lib.FPDFBitmap_GetBuffer(bitmap);
    const heap = lib.pdfium.HEAPU8;
    const rows = Buffer.allocUnsafe((width * 3 + 1) * height);
    let o = 0;
    for (let y = 0; y < height; y++) {
      rows[o++] = 0;
      let p = base + y * stride;
      // With the reversed byte order PDFium writes R, G, B, x.
      for (let x = 0; x < width; x++, p += 4) {
        rows[o++] = heap[p];
        rows[o++] = heap[p + 1];
        rows[o++] = heap[p + 2];
      }
    }
    return rows;
  } finally {
    lib.FPDFBitmap_Destroy(bitmap);
  }
}

function render(lib, args) {
  if (args.length !== 3) fail(EXIT_PROTOCOL, 'usage: render <pdf> <page> <out.png>');
  const n = pageNumber(args[1]);
  const d = new Document(lib, readInput(args[0]));
  try {
    d.requireUsable();
    d.requirePage(n);
    const page = lib.FPDF_LoadPage(d.doc, n - 1);
    if (!page) fail(EXIT_MALFORMED, `cannot load page ${n}`);
    try {
      const w = lib.FPDF_GetPageWidthF(page);
      const h = lib.FPDF_GetPageHeightF(page);
      if (!(w > 0 && h > 0)) fail(EXIT_MALFORMED, `page ${n} has no size`);
      // A page whose image would pass the file limit is drawn smaller until it fits.
      for (let scale = RENDER_SCALE, tries = 0; tries < 4; tries++, scale *= 0.6) {
        const [width, height] = imageSize(w, h, scale);
        const png = encodePNG(width, height, renderPage(lib, page, width, height));
        if (png.length <= MAX_IMAGE_BYTES) {
          writeOutput(args[2], png);
          return '';
        }
      }
      fail(EXIT_RESOURCE, `page ${n} does not fit the image limit`);
    } finally {
      lib.FPDF_ClosePage(page);
    }
  } finally {
    d.close();
  }
  return '';
}

function escapeXML(s) {
  return s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&apos;' })[c]);
}

const num = (v) => v.toFixed(6);

const isSpace = (cp) => cp === 0x20 || cp === 0x09 || cp === 0xa0 || cp === 0x3000 || (cp >= 0x2000 && cp <= 0x200b);
const isBreak = (cp) => cp === 0x0a || cp === 0x0d;
// Characters XML 1.0 cannot carry.
const isXMLChar = (cp) =>
  cp === 0x09 || cp === 0x0a || cp === 0x0d || (cp >= 0x20 && cp <= 0xd7ff) || (cp >= 0xe000 && cp <= 0xfffd) || cp >= 0x10000;

// The lines of one page: words split at white space, lines at PDFium's line breaks and where the
// text jumps back to the left or to another height.
function pageLines(lib, page, height) {
  const text = lib.FPDFText_LoadPage(page);
  if (!text) return [];
  const rect = lib.pdfium.wasmExports.malloc(16);
  if (!rect) fail(EXIT_RESOURCE, 'out of memory');
  const lines = [];
  let line = [];
  let word = null;
  const endWord = () => {
    if (word && word.text.length > 0) line.push(word);
    word = null;
  };
  const endLine = () => {
    endWord();
    if (line.length > 0) lines.push(line);
    line = [];
  };
  try {
    const count = lib.FPDFText_CountChars(text);
    for (let i = 0; i < count; i++) {
      let cp = lib.FPDFText_GetUnicode(text, i);
      if (isBreak(cp)) {
        endLine();
        continue;
      }
      if (isSpace(cp) || cp === 0 || cp === 0xfffe || cp === 0xffff) {
        endWord();
        continue;
      }
      // A surrogate pair comes as two characters with one box.
      if (cp >= 0xd800 && cp <= 0xdbff && i + 1 < count) {
        const lo = lib.FPDFText_GetUnicode(text, i + 1);
        if (lo >= 0xdc00 && lo <= 0xdfff) {
          cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          i++;
        }
      }
      if (!isXMLChar(cp)) continue;
      if (!lib.FPDFText_GetLooseCharBox(text, i, rect)) continue;
      const left = lib.pdfium.getValue(rect, 'float');
      const top = lib.pdfium.getValue(rect + 4, 'float');
      const right = lib.pdfium.getValue(rect + 8, 'float');
      const bottom = lib.pdfium.getValue(rect + 12, 'float');
      const box = { xMin: Math.min(left, right), yMin: height - Math.max(top, bottom), xMax: Math.max(left, right), yMax: height - Math.min(top, bottom) };
      const last = word ?? line[line.length - 1];
      if (last) {
        const lastHeight = last.yMax - last.yMin;
        const mid = (box.yMin + box.yMax) / 2;
        const sameRow = mid >= last.yMin - lastHeight * 0.2 && mid <= last.yMax + lastHeight * 0.2;
        if (!sameRow || box.xMax < last.xMin) endLine();
      }
      if (!word) word = { text: '', ...box };
      word.text += String.fromCodePoint(cp);
      word.xMin = Math.min(word.xMin, box.xMin);
      word.yMin = Math.min(word.yMin, box.yMin);
      word.xMax = Math.max(word.xMax, box.xMax);
      word.yMax = Math.max(word.yMax, box.yMax);
    }
    endLine();
  } finally {
    lib.pdfium.wasmExports.free(rect);
    lib.FPDFText_ClosePage(text);
  }
  return lines;
}

function layout(lib, args) {
  if (args.length !== 3) fail(EXIT_PROTOCOL, 'usage: layout <pdf> <first> <last>');
  const first = pageNumber(args[1]);
  const last = pageNumber(args[2]);
  if (last < first || last - first + 1 > MAX_LAYOUT_PAGES) fail(EXIT_PROTOCOL, `pages ${first}-${last}`);
  const d = new Document(lib, readInput(args[0]));
  const out = ['<doc>\n'];
  try {
    d.requireUsable();
    d.requirePage(last);
    for (let n = first; n <= last; n++) {
      const page = lib.FPDF_LoadPage(d.doc, n - 1);
      if (!page) fail(EXIT_MALFORMED, `cannot load page ${n}`);
      try {
        const w = lib.FPDF_GetPageWidthF(page);
        const h = lib.FPDF_GetPageHeightF(page);
        out.push(`<page width="${num(w)}" height="${num(h)}">\n`);
        for (const line of pageLines(lib, page, h)) {
          out.push('<line>\n');
          for (const wd of line) {
            out.push(`<word xMin="${num(wd.xMin)}" yMin="${num(wd.yMin)}" xMax="${num(wd.xMax)}" yMax="${num(wd.yMax)}">${escapeXML(wd.text)}</word>\n`);
          }
          out.push('</line>\n');
        }
        out.push('</page>\n');
      } finally {
        lib.FPDF_ClosePage(page);
      }
    }
  } finally {
    d.close();
  }
  out.push('</doc>\n');
  return out.join('');
}

const COMMANDS = { info, split, render, layout };

async function main(argv) {
  const [command, ...args] = argv;
  if (command === '--version' && args.length === 0) {
    // The version answer also proves that the WebAssembly module loads in these bounds.
    await loadPdfium();
    return `${VERSION}\n`;
  }
  const run = COMMANDS[command];
  if (!run) fail(EXIT_PROTOCOL, `unknown command: ${command ?? ''}`);
  return run(await loadPdfium(), args);
}

function exitStatus(err) {
  if (err instanceof Failure) return err.status;
  // WebAssembly memory or the script heap ran out.
  if (err instanceof RangeError || /memory|allocation/i.test(String(err?.message))) return EXIT_RESOURCE;
  return 1;
}

try {
  const out = await main(process.argv.slice(2));
  if (out) process.stdout.write(out);
  process.exitCode = 0;
} catch (err) {
  process.stderr.write(`navoq-pdfium: ${err?.message ?? err}\n`);
  process.exitCode = exitStatus(err);
}
