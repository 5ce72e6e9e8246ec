import pytest


@pytest.mark.parametrize("env, expected", [
    ({}, False),
    ({"YARVEL_COPIES_MAC": "1"}, True),
    ({"YARVEL_COPIES_MAC": "0"}, False),
    ({"YARVEL_COPIES_MAC": "1 "}, False),
    ({"YARVEL_COPIES_MAC": "true"}, False),
    ({"YARVEL_COPIES_MAC": "yes"}, False),
])
def test_is_mac_follows_the_variable(python, env, expected):
    done = python("import yarvel_platform; print(yarvel_platform.IS_MAC is True)", env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(expected)


def test_is_mac_is_fixed_at_first_import(python):
    done = python("""
        import os, importlib, yarvel_platform
        os.environ["YARVEL_COPIES_MAC"] = "1"
        print(importlib.import_module("yarvel_platform").IS_MAC)
    """)
    assert done.stdout.strip() == "False", done.stderr
