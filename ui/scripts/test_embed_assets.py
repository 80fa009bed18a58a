"""Checks embed_assets.py end to end: the generated source compiles against the
shell's header and the program sees exactly the files' bytes.

Run: python3 -m unittest discover -s ui/scripts -p 'test_*.py'
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import embed_assets  # noqa: E402

SOURCE_DIR = Path(__file__).resolve().parents[2] / "src"

# Prints every entry as: path, tab, content type, tab, bytes in hex.
DUMP_PROGRAM = r"""
#include "shell/embedded_assets.hpp"
#include <cstdio>
int main() {
  for (const auto& asset : tolmak::shell::embedded_assets()) {
    std::fwrite(asset.path.data(), 1, asset.path.size(), stdout);
    std::fputc('\t', stdout);
    std::fwrite(asset.content_type.data(), 1, asset.content_type.size(), stdout);
    std::fputc('\t', stdout);
    for (unsigned char b : asset.bytes) std::printf("%02x", b);
    std::fputc('\n', stdout);
  }
}
"""


class EmbedAssetsTest(unittest.TestCase):
    def setUp(self) -> None:
        self.work = Path(tempfile.mkdtemp(prefix="embed-assets-"))
        self.dist = self.work / "dist"
        self.dist.mkdir()

    def tearDown(self) -> None:
        shutil.rmtree(self.work)

    def put(self, relative: str, data: bytes) -> None:
        path = self.dist / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)

    def generate(self) -> tuple[int, Path]:
        output = self.work / "gen" / "embedded_assets.cpp"
        code = embed_assets.main(["--dist", str(self.dist), "--output", str(output)])
        return code, output

    @unittest.skipUnless(shutil.which("g++"), "needs g++")
    def test_program_sees_every_file_byte_for_byte(self) -> None:
        files = {
            "index.html": "<!doctype html><title>朔禾</title>\n".encode("utf-8"),
            "assets/all-bytes-7Xq.bin": bytes(range(256)) * 3,
            "assets/empty.js": b"",
            "assets/pdf.worker.min-CH.mjs": b'export default "/x";\0\\"??=',
            "assets/font.WOFF2": b"wOF2\x00\x01",
            "assets/q\"uote\\d?.css": b"a{}",
            "assets/icons/icon.svg": b"<svg/>",
            "assets/文件.json": b"{}",
        }
        for relative, data in files.items():
            self.put(relative, data)
        code, output = self.generate()
        self.assertEqual(code, 0)

        program = self.work / "dump"
        main = self.work / "main.cpp"
        main.write_text(DUMP_PROGRAM)
        subprocess.run(
            ["g++", "-std=c++23", "-Wall", "-Wextra", "-Wpedantic", "-Wshadow", "-Werror",
             f"-I{SOURCE_DIR}", str(output), str(main), "-o", str(program)],
            check=True,
        )
        lines = subprocess.run([str(program)], check=True, capture_output=True).stdout
        seen = [line.split(b"\t") for line in lines.splitlines()]

        expected = sorted((("/" + rel, data) for rel, data in files.items()),
                          key=lambda item: item[0].encode("utf-8"))
        self.assertEqual([s[0].decode("utf-8") for s in seen], [path for path, _ in expected])
        for (path, data), (_, content_type, hex_bytes) in zip(expected, seen):
            self.assertEqual(bytes.fromhex(hex_bytes.decode()), data, path)
            self.assertEqual(content_type.decode(), embed_assets.content_type_for(path), path)

    def test_content_types(self) -> None:
        cases = {
            "/index.html": "text/html; charset=utf-8",
            "/assets/a.js": "text/javascript; charset=utf-8",
            "/assets/a.mjs": "text/javascript; charset=utf-8",
            "/assets/a.css": "text/css; charset=utf-8",
            "/a.svg": "image/svg+xml",
            "/a.png": "image/png",
            "/favicon.ico": "image/x-icon",
            "/a.json": "application/json",
            "/a.js.map": "application/json",
            "/a.wasm": "application/wasm",
            "/a.WOFF2": "font/woff2",
            "/a.bcmap": "application/octet-stream",
            "/LICENSE": "application/octet-stream",
        }
        for path, expected in cases.items():
            self.assertEqual(embed_assets.content_type_for(path), expected, path)

    def test_refuses_a_build_without_index_html(self) -> None:
        self.put("assets/a.js", b"x")
        code, output = self.generate()
        self.assertEqual(code, 1)
        self.assertFalse(output.exists())

    @unittest.skipUnless(hasattr(os, "symlink"), "needs symbolic links")
    def test_skips_symbolic_links(self) -> None:
        self.put("index.html", b"<p>")
        outside = self.work / "secret.txt"
        outside.write_bytes(b"secret")
        os.symlink(outside, self.dist / "linked.txt")
        os.symlink(self.work, self.dist / "linked-dir")
        paths = [path for path, _ in embed_assets.collect_assets(self.dist)]
        self.assertEqual(paths, ["/index.html"])

    def test_leaves_an_unchanged_output_alone(self) -> None:
        self.put("index.html", b"<p>")
        _, output = self.generate()
        os.utime(output, (1, 1))
        self.generate()
        self.assertEqual(output.stat().st_mtime, 1)
        self.put("index.html", b"<p>changed")
        self.generate()
        self.assertNotEqual(output.stat().st_mtime, 1)


if __name__ == "__main__":
    unittest.main()
