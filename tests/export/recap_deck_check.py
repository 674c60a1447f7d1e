#!/usr/bin/env python3
"""Reads a .pptx with Python's zipfile and lxml and prints what the deck
tests check, as one JSON object: the entries (stored, CRCs tested), every
part parsed as XML, content types against the parts present, every
relationship target resolved, the slide list of the presentation, and per
slide its picture geometry and text paragraphs."""
import json
import posixpath
import sys
import zipfile

from lxml import etree

NS = {
    "a": "http://schemas.openxmlformats.org/drawingml/2006/main",
    "r": "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
    "p": "http://schemas.openxmlformats.org/presentationml/2006/main",
    "ct": "http://schemas.openxmlformats.org/package/2006/content-types",
    "rel": "http://schemas.openxmlformats.org/package/2006/relationships",
    "ep": "http://schemas.openxmlformats.org/officeDocument/2006/extended-properties",
    "cp": "http://schemas.openxmlformats.org/package/2006/metadata/core-properties",
    "dcterms": "http://purl.org/dc/terms/",
}


def main(path):
    z = zipfile.ZipFile(path)
    out = {"bad_crc": z.testzip(), "names": z.namelist(),
           "methods": sorted({i.compress_type for i in z.infolist()})}
    xml = {}
    parse_errors = []
    for name in z.namelist():
        if name.endswith(".xml") or name.endswith(".rels"):
            raw = z.read(name)
            if not raw.startswith(b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<'):
                parse_errors.append(name + ": declaration")
            try:
                xml[name] = etree.fromstring(raw)
            except etree.XMLSyntaxError as e:
                parse_errors.append("%s: %s" % (name, e))
    out["parse_errors"] = parse_errors
    names = set(z.namelist())

    types = xml["[Content_Types].xml"]
    overrides = [o.get("PartName") for o in types.findall("ct:Override", NS)]
    out["overrides"] = overrides
    out["missing_overrides"] = [o for o in overrides if o.lstrip("/") not in names]

    missing_targets = []
    for name, root in xml.items():
        if not name.endswith(".rels"):
            continue
        base = posixpath.dirname(posixpath.dirname(name))
        for rel in root.findall("rel:Relationship", NS):
            target = posixpath.normpath(posixpath.join(base, rel.get("Target")))
            if target not in names:
                missing_targets.append("%s -> %s" % (name, rel.get("Target")))
    out["missing_targets"] = missing_targets

    pres = xml["ppt/presentation.xml"]
    out["slide_ids"] = [[s.get("id"), s.get("{%s}id" % NS["r"])]
                        for s in pres.findall("p:sldIdLst/p:sldId", NS)]
    prels = xml["ppt/_rels/presentation.xml.rels"]
    out["presentation_rels"] = {r.get("Id"): [r.get("Type").rsplit("/", 1)[-1] if "relationships/" in r.get("Type") else r.get("Type"),
                                              r.get("Target")]
                                for r in prels.findall("rel:Relationship", NS)}
    out["app_slides"] = xml["docProps/app.xml"].findtext("ep:Slides", namespaces=NS)
    out["core_created"] = xml["docProps/core.xml"].findtext("dcterms:created", namespaces=NS)

    slides = []
    k = 1
    while "ppt/slides/slide%d.xml" % k in xml:
        root = xml["ppt/slides/slide%d.xml" % k]
        slide = {}
        pic = root.find(".//p:pic", NS)
        if pic is not None:
            off = pic.find("p:spPr/a:xfrm/a:off", NS)
            ext = pic.find("p:spPr/a:xfrm/a:ext", NS)
            slide["pic"] = [int(off.get("x")), int(off.get("y")), int(ext.get("cx")), int(ext.get("cy"))]
            slide["embed"] = pic.find("p:blipFill/a:blip", NS).get("{%s}embed" % NS["r"])
        boxes = []
        for sp in root.findall(".//p:sp", NS):
            paras = []
            for para in sp.findall("p:txBody/a:p", NS):
                run = para.find("a:r", NS)
                if run is None:
                    paras.append({"empty": True, "sz": para.find("a:endParaRPr", NS).get("sz")})
                else:
                    rpr = run.find("a:rPr", NS)
                    paras.append({"text": run.findtext("a:t", namespaces=NS), "sz": rpr.get("sz"),
                                  "bold": rpr.get("b") == "1"})
            boxes.append({"name": sp.find("p:nvSpPr/p:cNvPr", NS).get("name"), "paragraphs": paras})
        slide["boxes"] = boxes
        slides.append(slide)
        k += 1
    out["slides"] = slides
    print(json.dumps(out))


if __name__ == "__main__":
    main(sys.argv[1])
