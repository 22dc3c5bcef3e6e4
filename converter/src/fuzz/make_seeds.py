#!/usr/bin/env python3
"""Writes the seed corpus of the engine fuzz target: one small document per kind, each prefixed
with the byte that selects its kind in engine_fuzz.cpp."""
import io
import os
import zipfile

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds")
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"


def zipped(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)
    return buf.getvalue()


def rels(items):
    body = "".join(f'<Relationship Id="{i}" Type="{REL}/{t}" Target="{target}"/>' for i, t, target in items)
    return f'<Relationships xmlns="{PKG}">{body}</Relationships>'


W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:r="%s"' % REL
docx = zipped([
    ("_rels/.rels", rels([("rId1", "officeDocument", "word/document.xml")])),
    ("word/document.xml", f'<w:document {W}><w:body><w:p><w:pPr><w:pStyle w:val="H1"/></w:pPr><w:r><w:t>标题</w:t></w:r></w:p>'
     '<w:p><w:pPr><w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>item</w:t></w:r>'
     '<w:r><w:footnoteReference w:id="1"/></w:r></w:p><w:tbl><w:tr><w:tc><w:p><w:r><w:t>a</w:t></w:r></w:p></w:tc></w:tr></w:tbl></w:body></w:document>'),
    ("word/_rels/document.xml.rels", rels([("s", "styles", "styles.xml"), ("n", "numbering", "numbering.xml"), ("f", "footnotes", "footnotes.xml")])),
    ("word/styles.xml", f'<w:styles {W}><w:style w:styleId="H1"><w:name w:val="heading 1"/></w:style></w:styles>'),
    ("word/numbering.xml", f'<w:numbering {W}><w:abstractNum w:abstractNumId="0"><w:lvl w:ilvl="0"><w:numFmt w:val="decimal"/></w:lvl></w:abstractNum><w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num></w:numbering>'),
    ("word/footnotes.xml", f'<w:footnotes {W}><w:footnote w:id="1"><w:p><w:r><w:t>note</w:t></w:r></w:p></w:footnote></w:footnotes>'),
])
P = 'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="%s"' % REL
pptx = zipped([
    ("_rels/.rels", rels([("rId1", "officeDocument", "ppt/presentation.xml")])),
    ("ppt/presentation.xml", f'<p:presentation {P}><p:sldIdLst><p:sldId id="256" r:id="s1"/></p:sldIdLst></p:presentation>'),
    ("ppt/_rels/presentation.xml.rels", rels([("s1", "slide", "slides/slide1.xml")])),
    ("ppt/slides/slide1.xml", f'<p:sld {P}><p:cSld><p:spTree><p:sp><p:nvSpPr><p:nvPr><p:ph type="title"/></p:nvPr></p:nvSpPr><p:txBody><a:p><a:r><a:t>T</a:t></a:r></a:p></p:txBody></p:sp>'
     '<p:sp><p:txBody><a:p><a:pPr lvl="1"><a:buChar char="-"/></a:pPr><a:r><a:rPr b="1"/><a:t>x</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>'),
])
S = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="%s"' % REL
xlsx = zipped([
    ("_rels/.rels", rels([("rId1", "officeDocument", "xl/workbook.xml")])),
    ("xl/workbook.xml", f'<workbook {S}><sheets><sheet name="S" sheetId="1" r:id="w1"/></sheets></workbook>'),
    ("xl/_rels/workbook.xml.rels", rels([("w1", "worksheet", "worksheets/sheet1.xml"), ("ss", "sharedStrings", "sharedStrings.xml")])),
    ("xl/sharedStrings.xml", f'<sst {S}><si><t>名</t></si></sst>'),
    ("xl/worksheets/sheet1.xml", f'<worksheet {S}><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1"><v>1.5</v></c></row></sheetData></worksheet>'),
])
ODF_NS = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
          'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
          'xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0"')


def odf(body):
    return zipped([("mimetype", "application/vnd.oasis.opendocument"),
                   ("content.xml", f'<office:document-content {ODF_NS}><office:body>{body}</office:body></office:document-content>')])


odt = odf('<office:text><text:h text:outline-level="2">H</text:h><text:list><text:list-item><text:p>a<text:span>b</text:span></text:p></text:list-item></text:list>'
          '<table:table><table:table-row><table:table-cell><text:p>c</text:p></table:table-cell></table:table-row></table:table></office:text>')
odp = odf('<office:presentation><draw:page><draw:frame presentation:class="title"><draw:text-box><text:p>T</text:p></draw:text-box></draw:frame></draw:page></office:presentation>')
ods = odf('<office:spreadsheet><table:table table:name="S"><table:table-row><table:table-cell table:number-columns-repeated="2"><text:p>1</text:p></table:table-cell></table:table-row></table:table></office:spreadsheet>')
epub = zipped([
    ("mimetype", "application/epub+zip"),
    ("META-INF/container.xml", '<container xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="c.opf"/></rootfiles></container>'),
    ("c.opf", '<package xmlns="http://www.idpf.org/2007/opf"><manifest><item id="a" href="a.xhtml"/></manifest><spine><itemref idref="a"/></spine></package>'),
    ("a.xhtml", '<html xmlns="http://www.w3.org/1999/xhtml"><body><h1>H</h1><p>x&nbsp;<b>b</b></p><ul><li>i<ol><li>j</li></ol></li></ul><table><tr><td>c</td></tr></table></body></html>'),
])
rtf = rb'{\rtf1\ansi{\fonttbl{\f0\fcharset134 S;}}\pard\outlinelevel0 H\par\pard{\b b}\u20013?{\field{\*\fldinst HYPERLINK "u"}{\fldrslt l}}{\footnote n}\par\trowd\pard\intbl a\cell\row}'
csv = "a,b\n\"c\"\"d\",中\n".encode()

os.makedirs(HERE, exist_ok=True)
for i, (name, data) in enumerate([("docx", docx), ("pptx", pptx), ("xlsx", xlsx), ("odt", odt), ("odp", odp),
                                   ("ods", ods), ("epub", epub), ("rtf", rtf), ("csv", csv)]):
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(HERE, f"{i}-{name}"), "wb") as f:
        f.write(bytes([i]) + data)
