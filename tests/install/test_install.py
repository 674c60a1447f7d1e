#!/usr/bin/env python3
"""Installs the build tree into a private prefix (`cmake --install`, which
builds nothing) and checks what a Linux desktop, a software centre and the
user's systemd find there, with their own tools: desktop-file-validate,
appstreamcli, systemd-analyze and ffprobe.

The prefix holds a blank, a "%" and a "$", which the systemd unit has to
write as systemd reads them.

  test_install.py --build DIR --source DIR --version X.Y.Z --service-port N
"""

import argparse
import configparser
import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

APP_ID = "app.velmarinth.Velmarinth"
ICON_SIZES = (48, 64, 128, 256)
ARGS = None


def run(argv, **kwargs):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120, **kwargs)


def read_desktop_entry(path):
    parser = configparser.ConfigParser(interpolation=None, strict=True)
    parser.optionxform = str  # keys are case-sensitive
    with open(path, encoding="utf-8") as f:
        parser.read_file(f)
    return parser["Desktop Entry"]


class InstalledTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="velmarinth-install-")
        cls.prefix = os.path.join(cls.work, "pre fix%1$x")
        # `cmake --install` rewrites the build tree's install_manifest.txt;
        # the user's own (from a real install, used to uninstall) is put back.
        cls.manifest = os.path.join(ARGS.build, "install_manifest.txt")
        cls.saved_manifest = None
        if os.path.exists(cls.manifest):
            with open(cls.manifest, "rb") as f:
                cls.saved_manifest = f.read()
        try:
            result = run(["cmake", "--install", ARGS.build, "--prefix", cls.prefix])
            cls.installed = set()
            if os.path.exists(cls.manifest):
                with open(cls.manifest, encoding="utf-8") as f:
                    cls.installed = set(f.read().split("\n")) - {""}
        finally:
            cls.restore_manifest()
        if result.returncode != 0:
            shutil.rmtree(cls.work, ignore_errors=True)
            raise AssertionError("cmake --install failed:\n" + result.stdout)

    @classmethod
    def restore_manifest(cls):
        if cls.saved_manifest is None:
            with contextlib.suppress(FileNotFoundError):
                os.remove(cls.manifest)
        else:
            with open(cls.manifest, "wb") as f:
                f.write(cls.saved_manifest)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.prefix, *parts)

    def assertInstalledFile(self, path, executable=False):
        self.assertTrue(os.path.isfile(path), path)
        self.assertIn(path, self.installed, "missing from install_manifest.txt, so not uninstalled")
        self.assertEqual(os.access(path, os.X_OK), executable, path)

    def test_program(self):
        program = self.path("bin", "velmarinth")
        self.assertInstalledFile(program, executable=True)
        with open(program, "rb") as f:
            self.assertEqual(f.read(4), b"\x7fELF")
        # The version it reports is the one the software centre is told;
        # nothing is written to the real home on the way.
        home = os.path.join(self.work, "home")
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", HOME=home, XDG_CONFIG_HOME=home + "/config",
                   XDG_DATA_HOME=home + "/data", XDG_CACHE_HOME=home + "/cache", XDG_STATE_HOME=home + "/state",
                   # In a sanitizer tree: the version is asked, not the leaks of an exit from main.
                   ASAN_OPTIONS="detect_leaks=0")
        result = run([program, "--version"], env=env)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("Velmarinth %s" % ARGS.version, result.stdout)

    def test_desktop_entry(self):
        entry = self.path("share", "applications", APP_ID + ".desktop")
        self.assertInstalledFile(entry)
        result = run(["desktop-file-validate", entry])
        self.assertEqual((result.returncode, result.stdout.strip()), (0, ""))
        keys = read_desktop_entry(entry)
        self.assertEqual(keys["Type"], "Application")
        self.assertEqual(keys["Exec"], "velmarinth %u")
        self.assertEqual(keys["Icon"], APP_ID)
        self.assertEqual(keys["Categories"], "AudioVideo;Video;Recorder;")
        self.assertEqual(keys["MimeType"], "x-scheme-handler/velmarinth;")
        # The class Qt gives the program's X11 windows is its application
        # name, "Velmarinth" (app/shell/Application.h).
        self.assertEqual(keys["StartupWMClass"], "Velmarinth")
        # Shown in menus: none of the keys that hide an entry.
        for hiding in ("NoDisplay", "Hidden", "OnlyShowIn", "NotShowIn"):
            self.assertNotIn(hiding, keys)

    def test_icons(self):
        ffprobe = shutil.which("ffprobe")
        self.assertIsNotNone(ffprobe, "ffprobe is missing (ffmpeg)")
        largest = self.path("share", "icons", "hicolor", "256x256", "apps", APP_ID + ".png")
        for size in ICON_SIZES:
            with self.subTest(size=size):
                icon = self.path("share", "icons", "hicolor", "%dx%d" % (size, size), "apps", APP_ID + ".png")
                self.assertInstalledFile(icon)
                result = run([ffprobe, "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=codec_name,width,height,pix_fmt", "-of", "default=noprint_wrappers=1", icon])
                self.assertEqual(result.returncode, 0, result.stdout)
                fields = dict(line.split("=", 1) for line in result.stdout.split())
                self.assertEqual(fields["codec_name"], "png")
                self.assertEqual((int(fields["width"]), int(fields["height"])), (size, size))
                self.assertEqual(fields["pix_fmt"], "rgba", "the icon keeps its transparency")
                if size != 256:
                    # Made from our drawing: close to ffmpeg's own area
                    # scaling of the 256 px icon, as seen (colour weighted
                    # by opacity: the colour of a transparent pixel is free).
                    self.assertGreater(self.psnr_against_scaled(largest, icon, size), 40.0)

    def psnr_against_scaled(self, source, icon, size):
        graph = ("[0:v]format=rgba,premultiply=inplace=1,scale=%d:%d:flags=area[a];"
                 "[1:v]format=rgba,premultiply=inplace=1[b];[a][b]psnr" % (size, size))
        result = run(["ffmpeg", "-nostdin", "-hide_banner", "-i", source, "-i", icon, "-lavfi", graph,
                      "-f", "null", "-"])
        self.assertEqual(result.returncode, 0, result.stdout)
        match = re.search(r"PSNR .*average:(inf|[0-9.]+)", result.stdout)
        self.assertIsNotNone(match, result.stdout)
        return float(match.group(1))

    def test_metainfo(self):
        metainfo = self.path("share", "metainfo", APP_ID + ".metainfo.xml")
        self.assertInstalledFile(metainfo)
        result = run(["appstreamcli", "validate", "--no-net", metainfo])
        self.assertEqual(result.returncode, 0, result.stdout)
        # The same, together with the desktop entry and icons it points at.
        result = run(["appstreamcli", "validate-tree", "--no-net", self.prefix])
        self.assertEqual(result.returncode, 0, result.stdout)

        root = ET.parse(metainfo).getroot()
        self.assertEqual(root.get("type"), "desktop-application")
        self.assertEqual(root.findtext("id"), APP_ID)
        self.assertEqual(root.findtext("project_license"), "GPL-3.0-or-later")
        self.assertEqual(root.findtext("metadata_license"), "CC0-1.0")
        launchable = root.find("launchable")
        self.assertEqual((launchable.get("type"), launchable.text), ("desktop-id", APP_ID + ".desktop"))
        self.assertEqual([b.text for b in root.findall("provides/binary")], ["velmarinth"])
        self.assertTrue(root.find("content_rating").get("type").startswith("oars-"))
        releases = root.findall("releases/release")
        self.assertEqual([r.get("version") for r in releases], [ARGS.version])
        self.assertRegex(releases[0].get("date"), r"^\d{4}-\d{2}-\d{2}$")

    def test_local_service_and_unit(self):
        service = self.path("libexec", "velmarinth", "velmarinth-local-service")
        self.assertInstalledFile(service, executable=True)
        # Runs as it stands (its own interpreter line), as the unit starts it.
        result = run([service, "--help"])
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("--port", result.stdout)

        unit = self.path("lib", "systemd", "user", "velmarinth-local-service.service")
        self.assertInstalledFile(unit)
        with open(unit, encoding="utf-8") as f:
            text = f.read()
        exec_start = [line for line in text.splitlines() if line.startswith("ExecStart=")]
        quoted = '"%s"' % service.replace("%", "%%")
        self.assertEqual(exec_start, ["ExecStart=%s --host 127.0.0.1 --port %s" % (quoted, ARGS.service_port)])
        self.assertIn("\nWantedBy=default.target\n", text)
        # Installing enables nothing: no link under a .wants folder.
        self.assertFalse([p for p in self.installed if ".wants/" in p])

        # systemd itself reads the unit as the user's manager would and finds
        # the service it names executable.
        runtime = os.path.join(self.work, "runtime")
        os.mkdir(runtime, 0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        result = run(["systemd-analyze", "verify", "--user", unit], env=env)
        self.assertEqual((result.returncode, result.stdout.strip()), (0, ""))

    def test_licence(self):
        licence = self.path("share", "doc", "Velmarinth", "LICENSE")
        self.assertInstalledFile(licence)
        with open(licence, encoding="utf-8") as f:
            text = f.read()
        with open(os.path.join(ARGS.source, "LICENSE"), encoding="utf-8") as f:
            self.assertEqual(text, f.read())
        self.assertIn("GNU GENERAL PUBLIC LICENSE\n                       Version 3, 29 June 2007", text)

    def test_nothing_else_outside_the_prefix(self):
        for path in self.installed:
            self.assertTrue(path.startswith(self.prefix + os.sep), path)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--service-port", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
