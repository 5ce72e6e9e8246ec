"""ruzu.config: settings, their initial values and the checked enumeration settings."""

import os
import subprocess
import sys
import types

import pytest

import ruzu as rz


def test_module_class_checks_only_the_enumeration_settings():
    config = rz.config
    assert type(config).__name__ == "_ConfigModule" and isinstance(config, types.ModuleType)
    assert config.version == "1.19.0" and config.mode == "release" and config.max_unroll == 16
    with pytest.raises(ValueError) as caught:
        config.launch_array_access_mode = 1
    assert str(caught.value).endswith("got 1")
    with pytest.raises(ValueError) as caught:
        config.deterministic = "RUN_TO_RUN"
    assert str(caught.value) == ("ruzu.config.deterministic must be a ruzu.DeterministicMode "
                                 "value, got 'RUN_TO_RUN'")
    with pytest.raises(ValueError):
        config.deterministic = config.LaunchArrayAccessMode.STRICT
    try:
        config.launch_array_access_mode = config.LaunchArrayAccessMode.CHECKED
        assert config.launch_array_access_mode == 1
        config.deterministic = config.DeterministicMode.GPU_TO_GPU
        config.some_new_setting = "anything"
        assert config.some_new_setting == "anything"
    finally:
        config.launch_array_access_mode = config.LaunchArrayAccessMode.RELAXED
        config.deterministic = config.DeterministicMode.NOT_GUARANTEED
        del config.some_new_setting


def test_the_context_reads_this_module():
    from ruzu._src import context

    assert context.config is rz.config
    assert rz.config.track_memory is False and rz.config.verify_cuda is False


@pytest.mark.parametrize("text,expected", [(None, True), ("1", True), ("yes", True),
                                           ("off", True), ("", True), (" 0", True),
                                           ("0", False), ("false", False), ("FALSE", False),
                                           ("No", False)])
def test_mempools_at_init_follows_the_environment(text, expected):
    env = dict(os.environ)
    env.pop("RUZU_ENABLE_MEMPOOLS_AT_INIT", None)
    if text is not None:
        env["RUZU_ENABLE_MEMPOOLS_AT_INIT"] = text
    out = subprocess.run([sys.executable, "-c",
                          "import ruzu.config as c; print(c.enable_mempools_at_init)"],
                         env=env, capture_output=True, text=True, check=True).stdout.strip()
    assert out == str(expected)
