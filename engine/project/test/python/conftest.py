import pytest


@pytest.fixture
def rp():
    import yarvel_rirura_project

    return yarvel_rirura_project
