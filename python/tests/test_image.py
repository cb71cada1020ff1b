"""The binding over the example image: listing, reading, editing, saving, reopening, and
failures raised as romforge.Error."""
import os
import random
import shutil
import subprocess

import pytest

import romforge


def test_version_matches_library():
    parts = romforge.version().split(".")
    assert len(parts) == 3 and all(p.isdigit() for p in parts)


def test_partitions_of_the_example(example_image):
    with romforge.Image.open(str(example_image)) as image:
        parts = {p.name: p for p in image.partitions}
    assert list(parts) == ["BOOT", "TABLE", "KERNEL", "ROOT", "APP", "DATA"]
    assert (parts["ROOT"].fs_type, parts["APP"].fs_type, parts["DATA"].fs_type) == \
        ("CRAMFS", "SQUASHFS", "MINIFS")
    assert parts["ROOT"].start == 0x40000 and parts["ROOT"].total_size == 0x100000
    assert parts["ROOT"].crc_enabled and parts["ROOT"].crc_passed and parts["ROOT"].crc == "ok"
    assert parts["TABLE"].crc == "off"


def test_listdir_stat_and_read_match_the_source_tree(example_image, example_conf):
    src = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
    src = os.environ.get("ROMFORGE_SOURCE_DIR", src) + "/examples"
    with romforge.Image.open(str(example_image)) as image:
        for part, tree in (("ROOT", "rootfs"), ("APP", "appfs")):
            top = sorted(os.listdir(os.path.join(src, tree)))
            assert sorted(e.name for e in image.listdir(part)) == top
            for dirpath, _dirs, files in os.walk(os.path.join(src, tree)):
                rel = os.path.relpath(dirpath, os.path.join(src, tree))
                for name in files:
                    host = os.path.join(dirpath, name)
                    if os.path.islink(host):
                        continue
                    flash_path = "/".join(p for p in (part, rel, name) if p != ".")
                    with open(host, "rb") as f:
                        assert image.read(flash_path) == f.read(), flash_path
                    st = image.stat(flash_path)
                    assert st.type == "file" and st.size == os.path.getsize(host)
        assert image.stat("ROOT/bin").type == "dir"
        db = image.read("DATA/home/stb/sat.db")
        assert len(db) > 0


def test_add_remove_save_reopen(example_image, tmp_path):
    work = tmp_path / "work.bin"
    shutil.copy(example_image, work)
    host = tmp_path / "host.txt"
    host.write_bytes(b"from a host file\n")
    blob = bytes(random.Random(7).getrandbits(8) for _ in range(70000))
    with romforge.Image.open(str(work)) as image:
        image.add("ROOT/etc/added.bin", blob)
        image.add("APP/from_host.txt", host)
        image.add("DATA/home/stb/note.txt", bytearray(b"note"))
        victim = "hostname"
        image.remove("ROOT/etc/" + victim)
        image.save(str(work))
    with romforge.Image.open(str(work)) as image:
        assert image.read("ROOT/etc/added.bin") == blob
        assert image.read("APP/from_host.txt") == b"from a host file\n"
        assert image.read("DATA/home/stb/note.txt") == b"note"
        assert victim not in [e.name for e in image.listdir("ROOT/etc")]
        assert all(p.crc_passed for p in image.partitions if p.crc_enabled)
    # The table file is written beside the saved image, as the command writes it.
    assert (tmp_path / "table.bin").stat().st_size == 1024


def test_closed_image_and_missing_paths_raise(example_image):
    image = romforge.Image.open(str(example_image))
    with pytest.raises(romforge.NotFoundError):
        image.read("ROOT/no/such/file")
    with pytest.raises(romforge.Error):
        image.listdir("NOPART")
    with pytest.raises(romforge.Error):
        image.read("ROOT/bin")  # a directory
    image.close()
    assert image.closed
    with pytest.raises(romforge.ArgumentError):
        image.partitions


def _damaged(data, seed):
    rnd = random.Random(seed)
    out = bytearray(data)
    for _ in range(64):
        out[rnd.randrange(0x40000, len(out))] ^= 1 << rnd.randrange(8)
    return bytes(out)


def test_hostile_inputs_raise_or_load_never_crash(example_image, tmp_path):
    good = example_image.read_bytes()
    cases = {
        "random": bytes(random.Random(1).getrandbits(8) for _ in range(1 << 16)),
        "empty": b"",
        "truncated_table": good[:0x20010],
        "truncated_image": good[: len(good) // 3],
    }
    for seed in range(6):
        cases["damaged%d" % seed] = _damaged(good, seed)
    for name, data in cases.items():
        path = tmp_path / (name + ".bin")
        path.write_bytes(data)
        try:
            image = romforge.Image.open(str(path))
        except romforge.Error as e:
            assert str(e), name
            continue
        # What loaded is walked completely; every failure is an exception, never a crash.
        with image:
            for part in image.partitions:
                if part.fs_type not in ("CRAMFS", "SQUASHFS", "MINIFS"):
                    continue
                stack = [part.name]
                while stack:
                    d = stack.pop()
                    try:
                        entries = image.listdir(d)
                    except romforge.Error:
                        continue
                    for e in entries:
                        p = d + "/" + e.name
                        if e.type == "dir":
                            stack.append(p)
                        elif e.type == "file":
                            try:
                                image.read(p)
                            except romforge.Error:
                                pass
    with pytest.raises(romforge.NotFoundError):
        romforge.Image.open(str(tmp_path / "does_not_exist.bin"))
    with pytest.raises(romforge.FormatError, match="random.bin: no partition table found"):
        romforge.Image.open(str(tmp_path / "random.bin"))


def test_layout_error_raises_and_the_interpreter_goes_on(tmp_path, example_image):
    # The command ends with status 1 on this layout; the library raises instead.
    conf = tmp_path / "flash.conf"
    conf.write_text("table_version 2\nflash_size 0x100000\nblock_size 0x10000\n"
                    "BOOT NULL false RAW ro 0 1 0 0x100000 0\n"
                    "TABLE NULL false RAW ro 0 1 auto 0x10000 0\n")
    with pytest.raises(romforge.Error) as err:
        romforge.Image.from_config(str(conf))
    assert "TABLE" in str(err.value)
    with romforge.Image.open(str(example_image)) as image:
        image.save(str(tmp_path / "again.bin"))
    assert (tmp_path / "again.bin").read_bytes() == example_image.read_bytes()


def test_extended_attributes_of_a_squashfs_partition(tmp_path):
    src = tmp_path / "src"
    (src / "bin").mkdir(parents=True)
    (src / "bin" / "sh").write_bytes(b"#!\n")
    label = b"system_u:object_r:bin_t:s0\0"
    os.setxattr(src / "bin" / "sh", "security.selinux", label)
    os.setxattr(src / "bin" / "sh", "user.note", b"")
    os.setxattr(src / "bin", "user.dir", b"d")
    binary = os.environ["ROMFORGE_BIN"]
    subprocess.run([binary, "mksqfs", str(src), str(tmp_path / "a.sqfs")], check=True)
    (tmp_path / "flash.conf").write_text(
        "table_version 2\nflash_size 0x400000\nblock_size 0x10000\ncrc32 true\n"
        "write_protect false\nzlibmode false\n"
        "TABLE table.bin false RAW ro 0 1 0 0x10000 0\n"
        "SQ a.sqfs true SQUASHFS ro 1 2 auto 0x100000 0\n")
    subprocess.run([binary, "mkflash", "flash.conf", "flash.bin", "unchanged_fs"], check=True,
                   cwd=tmp_path)
    with romforge.Image.open(str(tmp_path / "flash.bin")) as image:
        assert image.xattrs("SQ/bin/sh") == {"security.selinux": label, "user.note": b""}
        assert list(image.xattrs("SQ/bin/sh")) == ["security.selinux", "user.note"]
        assert image.xattrs("SQ/bin") == {"user.dir": b"d"}
        assert image.xattrs("SQ/") == {}
        with pytest.raises(romforge.NotFoundError):
            image.xattrs("SQ/missing")


def test_builders_standalone_images_export_and_inspect(tmp_path):
    import tarfile
    (tmp_path / "tree" / "etc").mkdir(parents=True)
    (tmp_path / "tree" / "etc" / "motd").write_text("hello\n")
    romforge.build_squashfs(tmp_path / "tree", tmp_path / "r.sqfs", compressor="gzip", block_size=65536)
    romforge.build_cramfs(tmp_path / "tree", tmp_path / "r.cramfs")
    romforge.build_minifs(tmp_path / "tree", tmp_path / "r.minifs", size=0x100000)
    with pytest.raises(romforge.Error):
        romforge.build_squashfs(tmp_path / "nothere", tmp_path / "x.sqfs")
    assert not (tmp_path / "x.sqfs").exists()
    for image, word in (("r.sqfs", "SQUASHFS"), ("r.cramfs", "CRAMFS"), ("r.minifs", "MINIFS")):
        with romforge.Image.open(tmp_path / image) as img:
            assert [p.name for p in img.partitions] == [word]
            assert img.read(word + "/etc/motd") == b"hello\n"
            doc = img.inspect(files=True)
            assert doc["standalone"] is True and doc["is_flash"] is False
            fs = doc["partitions"][0]["filesystem"]
            assert any(f["path"] == "/etc/motd" for f in fs["files"])
            img.export(word, tmp_path / (image + ".tar"))
        with tarfile.open(tmp_path / (image + ".tar")) as t:
            assert t.extractfile("etc/motd").read() == b"hello\n"
    with romforge.Image.open(tmp_path / "r.sqfs") as img:
        assert img.inspect()["partitions"][0]["filesystem"]["compressor"] == "gzip"
