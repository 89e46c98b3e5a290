import os
import platform
import stat

import pytest

import tovrak.kessick as kessick
import tovrak.orvick as orvick
import tovrak.pellock as pellock


@pytest.fixture
def store(monkeypatch):
    monkeypatch.setattr(orvick, "_options", {})
    return orvick


def test_option_store_keeps_values(store):
    assert store.mirl_get_option("kessick") is None
    store.mirl_set_option("kessick", "/opt/mirl")
    assert store.mirl_get_option("kessick") == "/opt/mirl"
    store.mirl_set_option("kessick", None)
    assert store.mirl_get_option("kessick") is None
    with pytest.raises(TypeError, match="argument 'key' must be str, not bytes"):
        store.mirl_get_option(b"kessick")
    with pytest.raises(TypeError):
        store.mirl_set_option(1, "x")


def test_engine_path_read_through_the_store_is_resolved(store, monkeypatch, tmp_path):
    engine = tmp_path / "mirl"
    engine.write_text("")
    monkeypatch.setenv("MIRL_BIN", str(engine))
    assert store.mirl_engine_path() == str(engine)
    store.mirl_set_option("kessick", "REMOTE")
    assert store.mirl_engine_path() == str(engine)
    store.mirl_set_option("kessick", "/elsewhere/mirl")
    assert store.mirl_engine_path() == "/elsewhere/mirl"
    # The raw value stays readable.
    assert store.mirl_get_option("kessick") == "/elsewhere/mirl"


@pytest.fixture
def cache(tmp_path, monkeypatch):
    folder = tmp_path / "cache"
    monkeypatch.setenv("TOVRAK_CACHE_DIR", str(folder))
    monkeypatch.setattr(platform, "system", lambda: "Linux")
    monkeypatch.setattr(platform, "machine", lambda: "x86_64")
    return folder


def test_cache_folder_defaults_under_home(monkeypatch, tmp_path):
    monkeypatch.delenv("TOVRAK_CACHE_DIR", raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))
    assert pellock.cache_dir() == str(tmp_path / ".cache" / "tovrak")
    monkeypatch.setenv("TOVRAK_CACHE_DIR", "")
    assert pellock.cache_dir() == str(tmp_path / ".cache" / "tovrak")


def test_ensure_binary_without_engine_says_where_and_how(cache):
    expected = cache / "bin" / "linux-x86_64" / "mirl"
    with pytest.raises(FileNotFoundError) as info:
        pellock.ensure_binary()
    message = str(info.value)
    assert str(expected) in message and "MIRL_BIN" in message and "TOVRAK_CACHE_DIR" in message
    # The option only helps where the engine path is read through the store.
    assert "mirl_engine_path" in message
    assert not cache.exists()  # looking creates nothing


def test_ensure_binary_returns_a_usable_cached_engine(cache):
    engine = cache / "bin" / "linux-x86_64" / "mirl"
    engine.parent.mkdir(parents=True)
    engine.write_text("#!/bin/sh\nexit 0\n")
    if os.name != "nt" and os.geteuid() != 0:
        with pytest.raises(PermissionError, match="not executable"):
            pellock.ensure_binary()
    engine.chmod(engine.stat().st_mode | stat.S_IXUSR)
    assert pellock.ensure_binary() == str(engine)


def test_ensure_binary_refuses_a_folder(cache):
    (cache / "bin" / "linux-x86_64" / "mirl").mkdir(parents=True)
    with pytest.raises(FileNotFoundError, match="not a usable file"):
        pellock.ensure_binary()


def test_locator_falls_back_to_the_cached_engine(cache, monkeypatch, tmp_path):
    pkg = tmp_path / "pkg"
    pkg.mkdir()
    monkeypatch.setattr(kessick, "__file__", str(pkg / "kessick.so"))
    monkeypatch.delenv("MIRL_BIN", raising=False)
    engine = cache / "bin" / "linux-x86_64" / "mirl"
    engine.parent.mkdir(parents=True)
    engine.write_text("")
    engine.chmod(0o755)
    assert kessick.kessick_builtin() == str(engine)
