"""The filesystem contract through the Python module: the table the C API and the command run
(tests/cli/conformance_test.cpp), on every format, with the matching exception for each failure
and an image whose bytes a save leaves unchanged after it."""
import os
import subprocess
import zlib

import pytest

import romforge

BIN = os.environ.get("ROMFORGE_BIN", "")
LONG = "n" * 300

FORMATS = [
    ("cramfs", lambda src, img: romforge.build_cramfs(src, img), "CRAMFS"),
    ("squashfs4", lambda src, img: romforge.build_squashfs(src, img), "SQUASHFS"),
    ("squashfs3", lambda src, img: romforge.build_squashfs(src, img, version=3), "SQUASHFS"),
    ("minifs", lambda src, img: romforge.build_minifs(src, img), "MINIFS"),
]

# (what, image, operation, exception or None, words of the reason)
ROWS = [
    ("remove, success", "sound", lambda i, h: i.remove("P/etc/passwd"), None, ""),
    ("remove, missing path", "sound", lambda i, h: i.remove("P/etc/nothere"), romforge.NotFoundError,
     "no such file or directory"),
    ("remove, RAW partition", "sound", lambda i, h: i.remove("RAWP/x"), romforge.ArgumentError,
     "RAW partition, no filesystem"),
    ("remove, CRC mismatch", "crc", lambda i, h: i.remove("P/etc/passwd"), romforge.FormatError, "is damaged"),
    ("remove, damaged partition", "junk", lambda i, h: i.remove("P/etc/passwd"), romforge.FormatError,
     "is damaged"),
    ("add bytes, replaces a file", "sound", lambda i, h: i.add("P/etc/passwd", b"new\n"), None, ""),
    ("add a host file, success", "sound", lambda i, h: i.add("P/etc/new", h), None, ""),
    ("add, missing parent", "sound", lambda i, h: i.add("P/nodir/x", b"x"), romforge.NotFoundError,
     "no directory /nodir"),
    ("add, name the format cannot hold", "sound", lambda i, h: i.add("P/etc/" + LONG, b"x"),
     romforge.UnsupportedError, "longer than"),
    ("add, CRC mismatch", "crc", lambda i, h: i.add("P/etc/new", b"x"), romforge.FormatError, "is damaged"),
    ("mkdir, success", "sound", lambda i, h: i.mkdir("P/newdir"), None, ""),
    ("mkdir, name taken", "sound", lambda i, h: i.mkdir("P/etc"), romforge.ArgumentError, "exists already"),
    ("mkdir, missing parent", "sound", lambda i, h: i.mkdir("P/a/b"), romforge.NotFoundError, "no directory /a"),
    ("symlink, success", "sound", lambda i, h: i.symlink("/etc/passwd", "P/pw"), None, ""),
    ("symlink, name taken", "sound", lambda i, h: i.symlink("/x", "P/etc/passwd"), romforge.ArgumentError,
     "exists already"),
    ("chmod, missing path", "sound", lambda i, h: i.chmod("P/etc/nothere", 0o600), romforge.NotFoundError,
     "no such file or directory"),
    ("chown, success", "sound", lambda i, h: i.chown("P/etc/passwd", 5, 6), None, ""),
    ("rename, success", "sound", lambda i, h: i.rename("P/etc/passwd", "P/passwd"), None, ""),
    ("rename, missing path", "sound", lambda i, h: i.rename("P/etc/nothere", "P/x"), romforge.NotFoundError,
     "no such file or directory"),
    ("rename, CRC mismatch", "crc", lambda i, h: i.rename("P/etc/passwd", "P/passwd"), romforge.FormatError,
     "is damaged"),
    ("read, missing path", "sound", lambda i, h: i.read("P/etc/nothere"), romforge.NotFoundError,
     "no such file or directory"),
    ("listdir, RAW partition", "sound", lambda i, h: i.listdir("RAWP/"), romforge.ArgumentError,
     "RAW partition"),
]


@pytest.fixture(params=FORMATS, ids=[f[0] for f in FORMATS])
def images(request, tmp_path):
    """Three flash images of one format: sound, with P's stored CRC wrong, and with junk in P."""
    _name, build, word = request.param
    (tmp_path / "tree" / "etc").mkdir(parents=True)
    (tmp_path / "tree" / "etc" / "passwd").write_text("root:x:0:0:root:/root:/bin/sh\n")
    (tmp_path / "raw.bin").write_bytes(os.urandom(1000))
    (tmp_path / "junk.bin").write_bytes(os.urandom(4096))
    build(tmp_path / "tree", tmp_path / "fs.img")
    out = {}
    for key, content in (("sound", "fs.img"), ("junk", "junk.bin")):
        (tmp_path / "flash.conf").write_text(
            "table_version 2\nflash_size 0x600000\ncrc32 true\n"
            "TABLE NULL false RAW ro 0 0 0 0x10000 0\n"
            f"P {content} true {word} rw 0 0 0x10000 0x400000 0\n"
            "RAWP raw.bin true RAW ro 0 0 0x410000 auto 0\n")
        subprocess.run([BIN, "mkflash", "flash.conf", f"{key}.bin", "unchanged_fs"], cwd=tmp_path, check=True,
                       stdout=subprocess.DEVNULL)
        out[key] = tmp_path / f"{key}.bin"
    # P is entry 1 of the version 2 table at 0, whose content CRCs start at byte 817; the table's
    # own CRC closes its 1024 bytes.
    img = bytearray(out["sound"].read_bytes())
    img[817 + 4 * 1] ^= 1
    img[1020:1024] = zlib.crc32(bytes(img[:1020])).to_bytes(4, "big")
    out["crc"] = tmp_path / "crc.bin"
    out["crc"].write_bytes(bytes(img))
    host = tmp_path / "host.txt"
    host.write_text("from the host\n")
    return out, host, tmp_path


@pytest.mark.parametrize("row", ROWS, ids=[r[0] for r in ROWS])
def test_every_row_gives_the_contract_answer(images, row):
    paths, host, tmp = images
    _what, which, op, error, reason = row
    before = paths[which].read_bytes()
    with romforge.Image.open(str(paths[which])) as image:
        if error is None:
            op(image, host)
            return
        with pytest.raises(error) as caught:
            op(image, host)
        assert reason in str(caught.value)
        cwd = os.getcwd()
        os.chdir(tmp)  # the table file goes beside the image
        try:
            image.save(str(tmp / "after.bin"))
        finally:
            os.chdir(cwd)
    assert (tmp / "after.bin").read_bytes() == before


def test_the_crc_image_is_the_damaged_one(images):
    paths, _host, _tmp = images
    with romforge.Image.open(str(paths["crc"])) as image:
        p = {x.name: x for x in image.partitions}["P"]
        assert not p.crc_passed
        assert image.read("P/etc/passwd").startswith(b"root:")  # still read, for salvage
