import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import kelmon_c  # noqa: E402
import model_builds  # noqa: E402


@pytest.fixture(scope="session")
def model_path():
    """model_path(name) or model_path(name, flags): the compiled test model."""
    return model_builds.build


@pytest.fixture(scope="session")
def load_model(model_path):
    """load_model(name, **settings) -> (ModelMetadata, ModelLibrary), loaded through ctypes."""

    def load(name, flags=None, **settings):
        path = model_path(name, flags)
        meta = kelmon_c.load(path, **settings)
        assert meta.success, kelmon_c.last_error_text()
        return meta, kelmon_c.ModelLibrary(path)

    return load


@pytest.fixture
def threshold(monkeypatch):
    """threshold(value) sets TEVRA_PARALLEL_THRESHOLD for the test (None unsets it)."""

    def set_threshold(value):
        if value is None:
            monkeypatch.delenv("TEVRA_PARALLEL_THRESHOLD", raising=False)
        else:
            monkeypatch.setenv("TEVRA_PARALLEL_THRESHOLD", str(value))

    return set_threshold
