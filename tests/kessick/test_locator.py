import os
import pathlib
import platform
import sys
import types
import warnings

import pytest

import tovrak.kessick as kessick
import tovrak.orvick as orvick
import tovrak.pellock as pellock

OVERRIDES = ["MIRL_BIN", "TRELVAN_BIN", "MIRL_REMOTE_BIN"]


class MyStr(str):
    pass


@pytest.fixture
def downloads(monkeypatch):
    """Calls of the download module, which refuses to download."""
    calls = []

    def no_download(*args, **kwargs):
        calls.append((args, kwargs))
        raise LookupError("download attempted")

    monkeypatch.setattr(pellock, "ensure_binary", no_download)
    return calls


@pytest.fixture
def root(tmp_path, monkeypatch, downloads):
    """A package folder of our own, no overrides, a fresh option store, no download."""
    pkg = tmp_path / "pkg"
    pkg.mkdir()
    monkeypatch.setattr(kessick, "__file__", str(pkg / "kessick.so"))
    for var in OVERRIDES:
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setattr(orvick, "_options", {})
    return pkg


def put(root, *pieces, folder=False):
    path = root.joinpath(*pieces)
    if folder:
        path.mkdir(parents=True)
    else:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("#!/bin/sh\n")
    return str(path)


def use_platform(monkeypatch, system, machine, bits):
    monkeypatch.setattr(platform, "system", lambda: system)
    monkeypatch.setattr(platform, "machine", lambda: machine)
    monkeypatch.setattr(sys, "maxsize", 2**63 - 1 if bits == 64 else 2**31 - 1)


LAYOUT = [
    # system, processor, word size, engine pieces, mesh-tool pieces
    ("Darwin", "ARM64", 64, ("bin", "mac.arm64", "mirl.run"), ("bin", "mac.arm64", "trelvan.run")),
    ("darwin", "aarch64", 32, ("bin", "mac.arm64", "mirl.run"), ("bin", "mac.arm64", "trelvan.run")),
    ("Darwin", "x86_64", 64, ("bin", "mac", "64bit", "mirl.run"), ("bin", "mac", "64bit", "trelvan.run")),
    ("Darwin", "arm64e", 64, ("bin", "mac", "64bit", "mirl.run"), ("bin", "mac", "64bit", "trelvan.run")),
    ("Darwin", "i386", 32, ("bin", "mac", "32bit", "mirl.run"), ("bin", "mac", "32bit", "trelvan.run")),
    ("Linux", "x86_64", 64, ("bin", "linux", "64bit", "mirl.mkl.run"), ("bin", "linux", "64bit", "trelvan.run")),
    ("Linux", "aarch64", 64, ("bin", "linux", "64bit", "mirl.mkl.run"), ("bin", "linux", "64bit", "trelvan.run")),
    ("LINUX", "i686", 32, ("bin", "linux", "32bit", "mirl.mkl.run"), ("bin", "linux", "32bit", "trelvan.run")),
    ("Windows", "AMD64", 64, ("bin", "windows", "64bit", "mirl.exe"), ("bin", "windows", "64bit", "trelvan.exe")),
    ("win32", "x86", 32, ("bin", "windows", "32bit", "mirl.exe"), ("bin", "windows", "32bit", "trelvan.exe")),
]


@pytest.mark.parametrize("system, machine, bits, engine, mesh", LAYOUT)
def test_layout_row_chosen_by_system_processor_and_word_size(root, downloads, monkeypatch, system, machine, bits, engine, mesh):
    use_platform(monkeypatch, system, machine, bits)
    # Decoys in every other row: only the right one may be found.
    for _, _, _, other_engine, other_mesh in LAYOUT:
        if other_engine != engine:
            put(root, *other_engine[:-1], "decoy")
    engine_path = put(root, *engine)
    mesh_path = put(root, *mesh)
    assert kessick.kessick_builtin() == engine_path
    assert kessick.trelvan_call_builtin() == mesh_path
    assert downloads == []


def test_platform_helpers_follow_python_at_each_call(monkeypatch, tmp_path):
    assert kessick._system() == platform.system().lower()
    assert kessick._machine() == platform.machine().lower()
    assert kessick._bits() == ("64" if sys.maxsize > 2**32 else "32")
    use_platform(monkeypatch, "SunOS", "SPARC", 32)
    assert (kessick._system(), kessick._machine(), kessick._bits()) == ("sunos", "sparc", "32")
    monkeypatch.setattr(sys, "maxsize", 2**32)
    assert kessick._bits() == "32"
    monkeypatch.setattr(sys, "maxsize", 2**32 + 1)
    assert kessick._bits() == "64"
    monkeypatch.setattr(kessick, "__file__", str(tmp_path / "sub" / ".." / "m.so"))
    assert kessick._package_root() == str(tmp_path)


def test_resolve_path_joins_onto_package_folder(root):
    assert kessick._resolve_path("bin", "nothing") is None
    target = put(root, "bin", "x")
    assert kessick._resolve_path("bin", "x") == target
    assert kessick._resolve_path() == str(root)
    with pytest.raises(TypeError):
        kessick._resolve_path(parts=("bin",))
    with pytest.raises(TypeError):
        kessick._resolve_path(3)


@pytest.mark.parametrize("piece, typename", [(pathlib.PurePosixPath("bin"), "PurePosixPath"),
                                             (b"bin", "bytes"), (MyStr("bin"), "MyStr"),
                                             (None, "NoneType")])
def test_resolve_path_pieces_must_be_exactly_text(root, piece, typename):
    put(root, "bin", "x")
    with pytest.raises(TypeError, match=f"^argument 'parts' must be str, not {typename}$"):
        kessick._resolve_path(piece, "x")
    with pytest.raises(TypeError, match="argument 'parts'"):
        kessick._resolve_path("bin", piece)


@pytest.mark.parametrize("system", ["CYGWIN_NT-10.0", "FreeBSD", "", "Java"])
def test_unknown_os(root, monkeypatch, system):
    use_platform(monkeypatch, system, "x86_64", 64)
    with pytest.raises(RuntimeError, match="^Unknown OS$"):
        kessick.kessick_builtin()
    with pytest.raises(RuntimeError, match="^Unknown OS$"):
        kessick.trelvan_call_builtin()
    with pytest.raises(RuntimeError, match="^Unknown OS$"):
        kessick.kessick_no_remote()
    # The remote launcher does not depend on the operating system.
    assert kessick.mirl_remote_script() is None
    script = put(root, "bin", "remote", "mirl.remote")
    assert kessick.mirl_remote_script() == script
    # A valid override wins before the system is looked at.
    monkeypatch.setenv("MIRL_BIN", script)
    monkeypatch.setenv("TRELVAN_BIN", script)
    assert kessick.kessick_builtin() == script
    assert kessick.trelvan_call_builtin() == script


LOCATORS = [
    ("MIRL_BIN", "kessick_builtin"),
    ("TRELVAN_BIN", "trelvan_call_builtin"),
    ("MIRL_REMOTE_BIN", "mirl_remote_script"),
]


@pytest.mark.parametrize("var, func", LOCATORS)
def test_override_existing_path_returned_as_set(root, monkeypatch, tmp_path, var, func):
    locate = getattr(kessick, func)
    folder = tmp_path / "some dir"
    folder.mkdir()
    monkeypatch.setenv(var, str(folder))
    assert locate() == str(folder)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv(var, "some dir/../some dir")
    assert locate() == "some dir/../some dir"


@pytest.mark.parametrize("var, func", LOCATORS)
@pytest.mark.parametrize("value", ["", "/no/such/mirl", "a\0b"])
def test_unusable_override_ignored_silently(root, monkeypatch, var, func, value):
    use_platform(monkeypatch, "Linux", "x86_64", 64)
    layout = {
        "kessick_builtin": ("bin", "linux", "64bit", "mirl.mkl.run"),
        "trelvan_call_builtin": ("bin", "linux", "64bit", "trelvan.run"),
        "mirl_remote_script": ("bin", "remote", "mirl.remote"),
    }[func]
    expected = put(root, *layout)
    env = dict(os.environ)
    env[var] = value
    monkeypatch.setattr(os, "environ", env)  # a NUL byte cannot go into the real environment
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert getattr(kessick, func)() == expected


def test_folder_in_place_of_the_engine_counts_as_found(root, monkeypatch):
    use_platform(monkeypatch, "Linux", "x86_64", 64)
    folder = put(root, "bin", "linux", "64bit", "mirl.mkl.run", folder=True)
    assert kessick.kessick_builtin() == folder


def test_missing_engine_asks_download_once_and_returns_its_text(root, monkeypatch, tmp_path):
    use_platform(monkeypatch, "Linux", "x86_64", 64)
    calls = []

    def fake_download(*args, **kwargs):
        calls.append((args, kwargs))
        return pathlib.Path(tmp_path / "cache" / "mirl")

    monkeypatch.setattr(pellock, "ensure_binary", fake_download)
    result = kessick.kessick_builtin()
    assert result == str(tmp_path / "cache" / "mirl") and type(result) is str
    assert calls == [((), {})]
    # Nothing is remembered: an engine put into the layout is found on the next call.
    engine = put(root, "bin", "linux", "64bit", "mirl.mkl.run")
    assert kessick.kessick_builtin() == engine
    assert len(calls) == 1


def test_download_text_result_is_returned_itself(root, monkeypatch):
    use_platform(monkeypatch, "Linux", "x86_64", 64)
    text = "".join(["/cache", "/mirl"])
    monkeypatch.setattr(pellock, "ensure_binary", lambda: text)
    assert kessick.kessick_builtin() is text
    monkeypatch.setattr(pellock, "ensure_binary", lambda: MyStr("/cache/mirl"))
    result = kessick.kessick_builtin()
    assert result == "/cache/mirl" and type(result) is str


def test_download_errors_pass_through(root, monkeypatch):
    use_platform(monkeypatch, "Linux", "x86_64", 64)
    with pytest.raises(LookupError, match="download attempted"):
        kessick.kessick_builtin()
    monkeypatch.delattr(pellock, "ensure_binary")
    with pytest.raises(ImportError, match="cannot import name 'ensure_binary'"):
        kessick.kessick_builtin()
    monkeypatch.setitem(sys.modules, "tovrak.pellock", None)
    with pytest.raises(ImportError):
        kessick.kessick_builtin()


@pytest.mark.parametrize(
    "name, file, message",
    [("tovrak.pellock", "/x/pellock.py", "cannot import name 'ensure_binary' from 'tovrak.pellock' (/x/pellock.py)"),
     ("\udc80", None, "cannot import name 'ensure_binary' from '\\udc80' (unknown location)"),
     ("tovrak.pellock", "\udc80.py", "cannot import name 'ensure_binary' from 'tovrak.pellock' (\udc80.py)"),
     (7, 7, "cannot import name 'ensure_binary' from '<unknown module name>' (unknown location)")],
)
def test_download_module_without_the_function_is_an_import_error(root, monkeypatch, name, file, message):
    use_platform(monkeypatch, "Linux", "x86_64", 64)
    fake = types.ModuleType("pellock")
    fake.__name__, fake.__file__ = name, file
    monkeypatch.setitem(sys.modules, "tovrak.pellock", fake)
    with pytest.raises(ImportError) as info:
        kessick.kessick_builtin()
    assert str(info.value) == message


def test_download_module_is_imported_at_the_moment_of_need(root, monkeypatch):
    use_platform(monkeypatch, "Linux", "x86_64", 64)
    fake = types.ModuleType("tovrak.pellock")
    fake.ensure_binary = lambda: "/from/fake"
    monkeypatch.setitem(sys.modules, "tovrak.pellock", fake)
    assert kessick.kessick_builtin() == "/from/fake"


def test_missing_mesh_tool_is_an_error_and_never_downloads(root, downloads, monkeypatch):
    use_platform(monkeypatch, "Darwin", "arm64", 64)
    put(root, "bin", "mac.arm64", "mirl.run")
    with pytest.raises(FileNotFoundError) as info:
        kessick.trelvan_call_builtin()
    assert str(info.value) == "MIRL installation error; trelvan binary not found for this OS/arch."
    assert downloads == []


def test_system_word_size_and_processor_read_in_order_through_module(root, monkeypatch):
    seen = []
    monkeypatch.setattr(kessick, "_system", lambda: seen.append("system") or "linux")
    monkeypatch.setattr(kessick, "_bits", lambda: seen.append("bits") or "64")
    monkeypatch.setattr(kessick, "_machine", lambda: seen.append("machine") or "x86_64")
    monkeypatch.setattr(kessick, "_resolve_path", lambda *parts: "/".join(parts))
    assert kessick.kessick_builtin() == "bin/linux/64bit/mirl.mkl.run"
    assert kessick.trelvan_call_builtin() == "bin/linux/64bit/trelvan.run"
    assert seen == ["system", "bits", "machine"] * 2


def test_annotations_resolve_to_typing_objects():
    import typing

    hints = {name: typing.get_type_hints(getattr(kessick, name)) for name in [
        "_bits", "_system", "_machine", "_package_root", "_resolve_path", "kessick_builtin",
        "trelvan_call_builtin", "mirl_remote_script", "kessick_no_remote"]}
    assert hints["_resolve_path"] == {"parts": str, "return": typing.Optional[str]}
    assert hints["mirl_remote_script"] == {"return": typing.Optional[str]}
    for name in ["_bits", "_system", "_machine", "_package_root", "kessick_builtin",
                 "trelvan_call_builtin", "kessick_no_remote"]:
        assert hints[name] == {"return": str}


def test_public_functions_take_no_arguments():
    for name in ["kessick_builtin", "trelvan_call_builtin", "mirl_remote_script", "kessick_no_remote"]:
        with pytest.raises(TypeError):
            getattr(kessick, name)(1)
        with pytest.raises(TypeError):
            getattr(kessick, name)(x=1)


class Shouting:
    def __str__(self):
        return "ReMoTe"


@pytest.fixture
def engine(root, monkeypatch, tmp_path):
    path = tmp_path / "engine"
    path.write_text("")
    monkeypatch.setenv("MIRL_BIN", str(path))
    return str(path)


@pytest.mark.parametrize(
    "option, builtin",
    [(None, True), ("remote", True), ("Remote", True), ("MIRL.REMOTE", True), (Shouting(), True),
     (" remote", False), ("", False), ("/no/such/engine", False), ("mirl.remote ", False)],
)
def test_no_remote_reads_the_option(engine, option, builtin):
    orvick.mirl_set_option("kessick", option)
    result = kessick.kessick_no_remote()
    if builtin:
        assert result == engine
    else:
        assert result is option


@pytest.mark.parametrize("option, typename", [(pathlib.PurePosixPath("/opt/mirl"), "PurePosixPath"),
                                              (MyStr("/opt/mirl"), "MyStr"), (42, "int")])
def test_no_remote_refuses_a_path_that_is_not_exactly_text(engine, option, typename):
    orvick.mirl_set_option("kessick", option)
    with pytest.raises(TypeError, match=f"must be str, not {typename}"):
        kessick.kessick_no_remote()


def test_no_remote_calls_the_store_with_the_key_each_time(root, monkeypatch):
    keys = []

    def get_option(*args, **kwargs):
        keys.append((args, kwargs))
        return "/opt/mirl-%d" % len(keys)

    monkeypatch.setattr(orvick, "mirl_get_option", get_option)
    assert kessick.kessick_no_remote() == "/opt/mirl-1"
    assert kessick.kessick_no_remote() == "/opt/mirl-2"
    assert keys == [(("kessick",), {})] * 2
    monkeypatch.delattr(orvick, "mirl_get_option")
    with pytest.raises(ImportError, match="mirl_get_option"):
        kessick.kessick_no_remote()


def test_no_remote_falls_back_through_the_module_namespace(root, monkeypatch):
    monkeypatch.setattr(kessick, "kessick_builtin", lambda: "/patched/engine")
    assert kessick.kessick_no_remote() == "/patched/engine"


def test_module_loads_without_the_host_modules():
    import subprocess

    code = (
        "import sys\n"
        "sys.modules['tovrak.pellock'] = None\n"
        "sys.modules['tovrak.orvick'] = None\n"
        "import tovrak.kessick as k\n"
        "print(k._system(), k.mirl_remote_script())\n"
        "try:\n"
        "    k.kessick_no_remote()\n"
        "except ImportError:\n"
        "    print('ImportError')\n"
    )
    env = {k: v for k, v in os.environ.items() if k not in OVERRIDES}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    assert out.stdout.split() == [platform.system().lower(), "None", "ImportError"]
