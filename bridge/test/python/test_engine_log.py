import io

import pytest

import yarvel_bridge as bridge


class Broken(io.TextIOBase):
    def write(self, s):
        raise OSError("console closed")

    def flush(self):
        raise OSError("console closed")


def test_tee_writes_both_sides_and_counts_characters():
    primary, log = io.StringIO(), io.StringIO()
    tee = bridge._Tee(primary, log, "<stdout>")
    assert tee.write("héllo\n") == 6
    assert primary.getvalue() == log.getvalue() == "héllo\n"
    assert (tee.name, tee.encoding, tee.errors) == ("<stdout>", "utf-8", "backslashreplace")
    assert tee.writable() and not tee.isatty()
    assert isinstance(tee, io.TextIOBase)


def test_tee_without_a_primary_or_with_a_broken_one_still_logs():
    for primary in (None, Broken()):
        log = io.StringIO()
        tee = bridge._Tee(primary, log, "<stderr>")
        tee.write("line\n")
        tee.flush()
        assert log.getvalue() == "line\n"


def test_tee_refuses_bytes():
    tee = bridge._Tee(None, io.StringIO(), "<stdout>")
    with pytest.raises(TypeError, match="^write\\(\\) argument must be str, not bytes$"):
        tee.write(b"x")


def test_tee_lets_interrupts_through():
    class Interrupting(io.StringIO):
        def write(self, s):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        bridge._Tee(Interrupting(), io.StringIO(), "<stdout>").write("x")


def test_setup_starts_the_log_with_the_banner_and_copies_both_streams(python, tmp_path):
    log = tmp_path / "caches" / "python" / "python.log"
    done = python(f"""
        import sys, yarvel_bridge
        yarvel_bridge.setup({str(log)!r})
        print("engine output")
        print("[physics] note", file=sys.stderr)
        print("lone \\udc80 surrogate", file=sys.stderr)
        assert sys.stdout._primary is sys.__stdout__ and sys.stderr.isatty() is False
        assert yarvel_bridge._log_file is not None
    """)
    assert done.returncode == 0, done.stderr
    lines = log.read_text(encoding="utf-8").splitlines()
    assert lines[0].startswith("[yarvel_bridge] Python 3.11")
    assert lines[0].endswith(" on linux; executable " + __import__("sys").executable)
    assert lines[1:] == ["engine output", "[physics] note", "lone \\udc80 surrogate"]
    assert done.stdout.splitlines()[-1] == "engine output"
    assert "[physics] note" in done.stderr


def test_a_second_setup_truncates_the_log_and_wraps_the_same_streams(python, tmp_path):
    log = tmp_path / "python.log"
    done = python(f"""
        import sys, yarvel_bridge
        yarvel_bridge.setup({str(log)!r})
        print("first run")
        yarvel_bridge.setup({str(log)!r})
        assert sys.stdout._primary is sys.__stdout__
        print("second run")
    """)
    assert done.returncode == 0, done.stderr
    assert log.read_text().splitlines()[1:] == ["second run"]
    assert done.stdout.count("[yarvel_bridge] Python") == 2


def test_without_a_process_stdout_every_line_still_reaches_the_log(python, tmp_path):
    log = tmp_path / "python.log"
    done = python(f"""
        import sys, yarvel_bridge
        sys.__stdout__ = None
        yarvel_bridge.setup({str(log)!r})
        print("kept")
    """)
    assert done.returncode == 0, done.stderr
    assert log.read_text().splitlines()[1:] == ["kept"]


def test_a_log_that_cannot_be_opened_fails_setup_and_leaves_the_streams(python, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    done = python(f"""
        import sys, yarvel_bridge
        try:
            yarvel_bridge.setup({str(blocker / "python.log")!r})
        except OSError:
            assert sys.stdout is sys.__stdout__ and yarvel_bridge._log_file is None
            print("refused")
    """)
    assert done.stdout.strip() == "refused", done.stderr


def test_a_fatal_fault_dumps_every_thread_into_the_log(python, tmp_path):
    log = tmp_path / "python.log"
    done = python(f"""
        import faulthandler, threading, time, yarvel_bridge
        yarvel_bridge.setup({str(log)!r})
        threading.Thread(target=time.sleep, args=(30,), daemon=True).start()
        faulthandler._sigsegv()
    """)
    assert done.returncode != 0
    text = log.read_text()
    assert "Fatal Python error: Segmentation fault" in text
    assert text.count("Thread 0x") + text.count("Current thread 0x") >= 2


def test_engine_notes_from_cpp_reach_the_log_through_the_tee(python, tmp_path):
    log = tmp_path / "python.log"
    done = python(f"""
        import yarvel_bridge, yarvel_log_probe
        yarvel_bridge.setup({str(log)!r})
        yarvel_log_probe.note("placement", "robot moved")
        yarvel_log_probe.write_line("plain output line", True)
    """)
    assert done.returncode == 0, done.stderr
    assert log.read_text().splitlines()[1:] == ["[placement] robot moved", "plain output line"]
    assert "[placement] robot moved\n" in done.stderr


def test_engine_notes_fall_back_to_the_descriptor_without_a_stream(python):
    done = python("""
        import sys, yarvel_log_probe
        sys.stderr = None
        yarvel_log_probe.note("deformables", "not built: no device")
    """)
    assert done.returncode == 0
    assert done.stderr == "[deformables] not built: no device\n"


def test_engine_notes_are_captured_like_python_output(capsys):
    import yarvel_log_probe
    yarvel_log_probe.note("physics", "step")
    assert capsys.readouterr().err == "[physics] step\n"
