"""Hostile archives: each is refused with the user's sentence or made harmless, and nothing
lands outside the destination folder."""
import os
import stat
import unicodedata

import pytest

from conftest import declare_size, make_zip, tree

FILE = 0o100644 << 16


def run(yi, tmp_path, entries, setup=None, **request):
    sandbox = tmp_path / "sandbox"
    (sandbox / "outside").mkdir(parents=True)
    (sandbox / "outside" / "keep.txt").write_text("outside")
    dest = sandbox / "dest"
    dest.mkdir()
    if setup:
        setup(sandbox, dest)
    archive = make_zip(tmp_path / "a.zip", entries)
    before = {k: v for k, v in tree(sandbox).items() if not k.startswith("dest")}
    error = None
    try:
        result = yi.extract_zip({"zip": str(archive), "dest": str(dest), **request})
    except yi.RobotImportError as e:
        result, error = None, e
    after = {k: v for k, v in tree(sandbox).items() if not k.startswith("dest")}
    assert after == before, "something was written outside the destination"
    return result, error, dest


NFC = unicodedata.normalize("NFC", "café.txt")
NFD = unicodedata.normalize("NFD", "café.txt")

REFUSED = [
    ([("../evil.txt", b"x")], "[unsupported_format] The archive has an unsafe path: ../evil.txt"),
    ([("ok.txt", b"1"), ("a/../../evil.txt", b"x")],
     "[unsupported_format] The archive has an unsafe path: a/../../evil.txt"),
    ([("..\\evil.txt", b"x")], "[unsupported_format] The archive has an unsafe path: ..\\evil.txt"),
    ([("/tmp/yarvel-evil.txt", b"x")],
     "[unsupported_format] The archive has an absolute path: /tmp/yarvel-evil.txt"),
    ([("\\evil.txt", b"x")], "[unsupported_format] The archive has an absolute path: \\evil.txt"),
    ([("C:evil.txt", b"x")], "[unsupported_format] The archive has an absolute path: C:evil.txt"),
    ([("c:\\Windows\\evil.txt", b"x")],
     "[unsupported_format] The archive has an absolute path: c:\\Windows\\evil.txt"),
    ([("Docs/a.txt", b"1"), ("docs/A.txt", b"2")],
     "[unsupported_format] The archive has two entries for the same file: Docs/a.txt and docs/A.txt"),
    ([(NFC, b"1"), (NFD, b"2")],
     f"[unsupported_format] The archive has two entries for the same file: {NFC} and {NFD}"),
]


@pytest.mark.parametrize("entries,message", REFUSED)
def test_refused_paths(yi, tmp_path, entries, message):
    _, error, _ = run(yi, tmp_path, entries)
    assert error is not None and str(error) == message
    assert error.kind == "unsupported_format"
    assert not os.path.exists("/tmp/yarvel-evil.txt")


def test_symlink_entries_are_skipped(yi, tmp_path):
    link = 0o120777 << 16
    entries = [("out", b"../outside", link), ("abs", b"/etc", link), ("out2/x.txt", b"inside")]
    result, error, dest = run(yi, tmp_path, entries)
    assert error is None
    assert not os.path.lexists(dest / "out") and not os.path.lexists(dest / "abs")
    assert (dest / "x.txt").read_bytes() == b"inside"  # out2 was the single top folder
    assert result["unwrapped"] == "out2"


def test_existing_link_in_destination_is_not_followed(yi, tmp_path):
    def setup(sandbox, dest):
        os.symlink(sandbox / "outside", dest / "out")
        os.symlink(sandbox / "outside" / "keep.txt", dest / "keep.txt")

    _, error, _ = run(yi, tmp_path, [("out/evil.txt", b"x")], setup)
    assert str(error) == "[unsupported_format] The archive has an unsafe path: out/evil.txt"
    _, error, _ = run(yi, tmp_path / "2", [("keep.txt", b"x")], setup)
    assert str(error) == "[unsupported_format] The archive has an unsafe path: keep.txt"


def test_existing_hard_link_is_replaced_not_written_through(yi, tmp_path):
    def setup(sandbox, dest):
        os.link(sandbox / "outside" / "keep.txt", dest / "keep.txt")

    _, error, dest = run(yi, tmp_path, [("keep.txt", b"new"), ("other.txt", b"o")], setup)
    assert error is None
    assert (dest / "keep.txt").read_bytes() == b"new"
    assert (tmp_path / "sandbox" / "outside" / "keep.txt").read_text() == "outside"


@pytest.mark.parametrize("mode", [stat.S_IFIFO, stat.S_IFCHR, stat.S_IFBLK, stat.S_IFSOCK])
def test_special_file_entries_become_plain_files(yi, tmp_path, mode):
    entries = [("node", b"data", (mode | 0o644) << 16), ("b.txt", b"b")]
    _, error, dest = run(yi, tmp_path, entries)
    assert error is None
    assert stat.S_ISREG(os.lstat(dest / "node").st_mode)


def test_zip_bomb_by_ratio(yi, tmp_path):
    zeros = b"\0" * (300 * 1048576)
    _, error, dest = run(yi, tmp_path, [("bomb.bin", zeros)])
    assert str(error).startswith("[unsupported_format] The archive unpacks to 0.3 GB from 0.")
    assert str(error).endswith(" MB (more than 100 times its size), so it is refused as a zip bomb")
    assert os.listdir(dest) == []


@pytest.mark.parametrize("is_mac,limit", [(False, 2), (True, 16)])
def test_zip_bomb_by_total(yi, tmp_path, is_mac, limit):
    yi.IS_MAC = is_mac
    archive = make_zip(tmp_path / "big.zip", [("a.bin", b"a"), ("b.bin", b"b")])
    declare_size(archive, 0, 2**32 - 2)
    declare_size(archive, 1, 2**32 - 2 if is_mac else 1)
    with pytest.raises(yi.RobotImportError) as caught:
        yi.extract_zip({"zip": str(archive), "dest": str(tmp_path / "d")})
    total = (2**32 - 2) * (2 if is_mac else 1) + (0 if is_mac else 1)
    if is_mac:
        assert str(caught.value).endswith("so it is refused as a zip bomb")  # 8 GB fits 16 GB
    else:
        assert str(caught.value) == (
            f"[unsupported_format] The archive unpacks to {total / 2**30:.1f} GB (at most {limit} GB)")
    assert os.listdir(tmp_path / "d") == []


def test_entry_bigger_than_declared(yi, tmp_path):
    archive = make_zip(tmp_path / "lie.zip", [("big.bin", os.urandom(3 * 1048576))])
    declare_size(archive, 0, 10)
    with pytest.raises(yi.RobotImportError) as caught:
        yi.extract_zip({"zip": str(archive), "dest": str(tmp_path / "d")})
    assert str(caught.value) == "[unsupported_format] big.bin is bigger than the archive says"
    assert not os.path.exists(tmp_path / "d" / "big.bin")


@pytest.mark.parametrize("is_mac,limit", [(False, 20000), (True, 65536)])
def test_hundred_thousand_entries(yi, tmp_path, is_mac, limit):
    yi.IS_MAC = is_mac
    archive = tmp_path / "many.zip"
    if not archive.exists():
        make_zip(archive, [(f"f{i}", b"") for i in range(100000)])
    with pytest.raises(yi.RobotImportError) as caught:
        yi.extract_zip({"zip": str(archive), "dest": str(tmp_path / "d")})
    assert str(caught.value) == (
        f"[unsupported_format] The archive has 100000 entries (at most {limit})")
    assert os.listdir(tmp_path / "d") == []


def test_truncated_and_corrupt_archives(yi, tmp_path):
    good = make_zip(tmp_path / "good.zip", [("a.txt", os.urandom(4000)), ("b.txt", b"b" * 5000)])
    data = good.read_bytes()
    for cut in (0, 10, len(data) // 2, len(data) - 30, len(data) - 1):
        bad = tmp_path / f"cut{cut}.zip"
        bad.write_bytes(data[:cut])
        with pytest.raises(yi.RobotImportError) as caught:
            yi.extract_zip({"zip": str(bad), "dest": str(tmp_path / f"d{cut}")})
        assert str(caught.value).startswith("[unsupported_format] Not a valid .zip archive: ")
    corrupt = bytearray(data)
    for i in range(60, 400):
        corrupt[i] ^= 0x5A
    (tmp_path / "corrupt.zip").write_bytes(bytes(corrupt))
    with pytest.raises(yi.RobotImportError) as caught:
        yi.extract_zip({"zip": str(tmp_path / "corrupt.zip"), "dest": str(tmp_path / "dc")})
    assert str(caught.value).startswith("[unsupported_format] Not a valid .zip archive: ")


def test_nearly_full_disk(yi, tmp_path):
    archive = make_zip(tmp_path / "a.zip", [("a.bin", b"a" * 3000000)])
    free = os.statvfs(tmp_path).f_bavail * os.statvfs(tmp_path).f_frsize
    with pytest.raises(yi.RobotImportError) as caught:
        yi.extract_zip({"zip": str(archive), "dest": str(tmp_path / "d"), "min_free": free})
    assert str(caught.value).startswith(
        "[unsupported_format] Not enough free space: the archive unpacks to 3 MB, ")
    assert str(caught.value).endswith(" MB free")
    assert os.listdir(tmp_path / "d") == []
