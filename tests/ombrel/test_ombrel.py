import collections
import dataclasses
import inspect
import math

import pytest

import tovrak.ombrel as ombrel
from tovrak.ombrel import Ombrel, mirl_is_ombrel, mirl_ombrel_code, mirl_ombrel_define

TAG = "c5c4fee74dc9299b6753b8605e303f59a1236bfa"


def f(theta):
    return -0.5 * theta * theta


def test_kind_tag():
    assert mirl_ombrel_code() == TAG == ombrel._OMBREL_CODE
    assert type(mirl_ombrel_code()) is str


def test_kind_tag_is_read_at_each_call(monkeypatch):
    monkeypatch.setattr(ombrel, "_OMBREL_CODE", "0" * 40)
    assert mirl_ombrel_code() == "0" * 40
    assert mirl_ombrel_define(f).code == "0" * 40
    assert mirl_is_ombrel({"ombrel": f, "code": "0" * 40})
    assert not mirl_is_ombrel({"ombrel": f, "code": TAG})
    assert Ombrel(f).code == TAG  # the class default was fixed when the module loaded


def test_record_is_a_plain_dataclass():
    assert dataclasses.is_dataclass(Ombrel) and Ombrel.__bases__ == (object,)
    assert (Ombrel.__name__, Ombrel.__module__) == ("Ombrel", "tovrak.ombrel")
    fields = dataclasses.fields(Ombrel)
    assert [x.name for x in fields] == ["fn", "code", "context"]
    assert [x.type for x in fields] == ["Callable[[Any], float]", "str", "Optional[Dict[str, Any]]"]
    assert fields[0].default is dataclasses.MISSING
    assert (fields[1].default, fields[2].default) == (TAG, None)
    with pytest.raises(TypeError):
        Ombrel()

    rec = Ombrel(f)
    assert (rec.fn, rec.code, rec.context) == (f, TAG, None)
    assert Ombrel(f, "x", {"a": 1}) == Ombrel(fn=f, code="x", context={"a": 1})
    assert Ombrel(f, "x") != Ombrel(f, "y")
    assert repr(Ombrel(f, "x", None)) == f"Ombrel(fn={f!r}, code='x', context=None)"
    with pytest.raises(TypeError, match="unhashable"):
        hash(rec)
    rec.code = "changed"  # mutable
    assert rec.code == "changed"
    assert dataclasses.replace(rec, code=TAG) == Ombrel(f)


@pytest.mark.parametrize("result", [3, 2.5, None, "text", (1, 2)])
def test_record_call_returns_fn_result_unchanged(result):
    rec = Ombrel(lambda theta: result)
    assert rec(0.1) is result
    assert rec(theta=0.1) is result
    assert Ombrel(lambda theta: theta)(None) is None


def test_record_call_errors_pass_through():
    def bad(theta):
        raise ZeroDivisionError("inside the prior")

    with pytest.raises(ZeroDivisionError, match="inside the prior"):
        Ombrel(bad)(1.0)
    with pytest.raises(TypeError):
        Ombrel(None, "x")(1.0)
    with pytest.raises(TypeError):
        Ombrel(f)()


def test_define_without_keyword_collection():
    rec = mirl_ombrel_define(f)
    assert isinstance(rec, Ombrel)
    assert rec(0.5) == f(0.5)
    assert rec.code == mirl_ombrel_code()
    assert rec.context == {} and type(rec.context) is dict
    wrapped = rec.fn
    assert wrapped.__name__ == "wrapped"
    assert wrapped.__qualname__ == "mirl_ombrel_define.<locals>.wrapped"
    assert wrapped.__doc__ is None and wrapped.__module__ == "tovrak.ombrel"
    params = inspect.signature(wrapped).parameters
    assert list(params) == ["theta", "_ctx", "_fn"]
    assert params["_fn"].default is f and params["_ctx"].default == {}


def test_define_plain_form_keeps_context_away_from_the_function():
    def h(theta, a, b):
        return theta + a + b

    rec = mirl_ombrel_define(h, a=1, b=2)
    assert rec.context == {"a": 1, "b": 2}
    with pytest.raises(TypeError, match="missing 2 required positional arguments"):
        rec(0.5)

    seen = []
    rec = mirl_ombrel_define(f, a=1)
    assert rec.fn(3.0, "ignored", lambda theta: seen.append(theta) or "k") == "k"
    assert seen == [3.0]
    assert inspect.signature(rec.fn).parameters["_ctx"].default == {"a": 1}


def test_define_with_keyword_collection():
    calls = []

    def g(theta, **kw):
        calls.append((theta, dict(kw)))
        kw["a"] = "mutated by g"
        return theta * kw["b"]

    rec = mirl_ombrel_define(g, a=1, b=2)
    assert list(rec.context.items()) == [("a", 1), ("b", 2)]
    assert rec(0.5) == 1.0
    assert rec(theta=0.5) == 1.0
    assert list(inspect.signature(rec.fn).parameters) == ["theta"]
    assert rec.fn.__qualname__ == "mirl_ombrel_define.<locals>.wrapped"
    # Neither g's own keyword dict nor edits of the record's context reach the next call.
    rec.context["a"] = 99
    rec.context = {"b": 100}
    rec(0.5)
    assert calls == [(0.5, {"a": 1, "b": 2})] * 3


@pytest.mark.parametrize(
    "stored, expected",
    [
        (collections.OrderedDict(b=3), {"b": 3}),
        (5, "argument after \\*\\* must be a mapping, not int"),
        (None, "argument after \\*\\* must be a mapping, not NoneType"),
        ({1: 2}, "keywords must be strings"),
    ],
)
def test_keyword_form_unpacks_a_replaced_context_like_double_star(stored, expected):
    def g(theta, **kw):
        return kw

    rec = mirl_ombrel_define(g, a=1)
    cells = dict(zip(rec.fn.__code__.co_freevars, rec.fn.__closure__))
    cells["context"].cell_contents = stored
    if isinstance(expected, dict):
        assert rec(0.5) == expected
    else:
        with pytest.raises(TypeError, match=expected):
            rec(0.5)


@pytest.mark.parametrize("qualname, module, name", [
    ("g", "mod", "mod.g()"), ("\udc80", "mod", "mod.\udc80()"), ("g", "builtins", "g()"), ("g", None, "g()")])
def test_non_mapping_context_error_names_the_function(qualname, module, name):
    def g(theta, **kw):
        return kw

    g.__qualname__, g.__module__ = qualname, module
    rec = mirl_ombrel_define(g)
    dict(zip(rec.fn.__code__.co_freevars, rec.fn.__closure__))["context"].cell_contents = 5
    with pytest.raises(TypeError) as info:
        rec(0.5)
    assert str(info.value) == name + " argument after ** must be a mapping, not int"


def test_context_values_are_shared_not_copied():
    values = [1, 2]

    def g(theta, **kw):
        return kw["values"]

    rec = mirl_ombrel_define(g, values=values)
    assert rec.context["values"] is values and rec(0) is values


def test_keyword_collection_found_anywhere_in_signature():
    class Prior:
        def __call__(self, theta, *, scale=1.0, **extra):
            return (theta, scale, extra)

    rec = mirl_ombrel_define(Prior(), scale=2.0, tag="t")
    assert rec(1) == (1, 2.0, {"tag": "t"})


def test_context_key_clashing_with_a_parameter_fails_at_call():
    def g(theta, **kw):
        return theta

    rec = mirl_ombrel_define(g, theta=1)
    assert rec.context == {"theta": 1}
    with pytest.raises(TypeError, match="theta"):
        rec(0.5)


def test_define_argument_rules():
    rec = mirl_ombrel_define(f, ombrel=3)
    assert rec.context == {"ombrel": 3} and rec(2.0) == f(2.0)
    with pytest.raises(TypeError):
        mirl_ombrel_define(ombrel=f)
    with pytest.raises(TypeError):
        mirl_ombrel_define()
    with pytest.raises(TypeError):
        mirl_ombrel_define(f, f)


@pytest.mark.parametrize("not_callable", [3, None, "f", [f]])
def test_define_refuses_non_callable(not_callable):
    with pytest.raises(TypeError) as info:
        mirl_ombrel_define(not_callable, a=1)
    assert str(info.value) == "`ombrel` must be callable"


def test_define_accepts_classes_and_callable_objects():
    class Flat:
        def __init__(self, theta):
            self.theta = theta

    rec = mirl_ombrel_define(Flat)
    assert rec(4).theta == 4
    assert mirl_ombrel_define(math.sin)(0.0) == 0.0


def test_unreadable_signature_passes_inspect_error(monkeypatch):
    class Opaque:
        def __call__(self, theta):
            return theta

        @property
        def __signature__(self):
            raise ValueError("no signature here")

    with pytest.raises(ValueError, match="no signature here"):
        mirl_ombrel_define(Opaque())


def test_define_reads_the_record_class_from_the_module(monkeypatch):
    @dataclasses.dataclass
    class Other:
        fn: object
        code: str
        context: object

    monkeypatch.setattr(ombrel, "Ombrel", Other)
    rec = mirl_ombrel_define(f, a=1)
    assert type(rec) is Other and rec.context == {"a": 1}


class Tagged(dict):
    pass


class Sub(Ombrel):
    pass


@pytest.mark.parametrize(
    "obj, expected",
    [
        (Ombrel(f), True),
        (Ombrel(None, "other text"), True),
        (Sub(f), True),
        ({"ombrel": f, "code": TAG}, True),
        ({"ombrel": f, "code": TAG, "extra": 1}, True),
        (Tagged(ombrel=f, code=TAG), True),
        ({"ombrel": Ombrel, "code": TAG}, True),
        ({"ombrel": f, "code": "other"}, False),
        ({"ombrel": f, "code": TAG.encode()}, False),
        ({"ombrel": f, "code": 7}, False),
        ({"ombrel": 3, "code": TAG}, False),
        ({"code": TAG}, False),
        ({"ombrel": f}, False),
        ({}, False),
        (collections.OrderedDict(ombrel=f, code=TAG), True),
        (collections.ChainMap({"ombrel": f, "code": TAG}), False),
        (f, False),
        (None, False),
        ([("ombrel", f), ("code", TAG)], False),
    ],
)
def test_is_ombrel(obj, expected):
    assert mirl_is_ombrel(obj) is expected
    assert mirl_is_ombrel(obj=obj) is expected


def test_is_ombrel_uses_dict_protocol_of_subclasses():
    class Hiding(dict):
        def get(self, key, default=None):
            return None if key == "ombrel" else dict.get(self, key, default)

    assert not mirl_is_ombrel(Hiding(ombrel=f, code=TAG))

    class Loud(str):
        def __eq__(self, other):
            return "yes"

        __hash__ = str.__hash__

    assert mirl_is_ombrel({"ombrel": f, "code": Loud("whatever")}) is True


class ClaimsToBe:
    """An object whose __class__ reports another type, as proxies and mocks do."""

    def __init__(self, cls, **items):
        self._cls, self._items = cls, items

    @property
    def __class__(self):
        return self._cls

    def __contains__(self, key):
        return key in self._items

    def get(self, key, default=None):
        return self._items.get(key, default)

    def __getitem__(self, key):
        return self._items[key]

    def __eq__(self, other):
        return other == TAG

    __hash__ = None


@pytest.mark.parametrize(
    "obj, expected",
    [
        (ClaimsToBe(dict, ombrel=f, code=TAG), True),
        (ClaimsToBe(dict, ombrel=f, code="other"), False),
        ({"ombrel": f, "code": ClaimsToBe(str)}, True),
        ({"ombrel": f, "code": ClaimsToBe(bytes)}, False),
        (ClaimsToBe(list, ombrel=f, code=TAG), False),
    ],
)
def test_is_ombrel_tests_kinds_like_isinstance(obj, expected):
    assert mirl_is_ombrel(obj) is expected


def test_is_ombrel_argument_rules():
    with pytest.raises(TypeError):
        mirl_is_ombrel()
    with pytest.raises(TypeError):
        mirl_is_ombrel(1, 2)


def test_signatures():
    assert str(inspect.signature(mirl_ombrel_define)) == (
        "(ombrel: 'Callable[[Any], float]', /, **context: 'Any') -> 'Ombrel'"
    )
    assert str(inspect.signature(mirl_is_ombrel)) == "(obj: 'Any') -> 'bool'"
    assert str(inspect.signature(mirl_ombrel_code)) == "() -> 'str'"


def test_annotations_resolve_to_typing_objects():
    import typing
    from typing import Any, Callable, Dict, Optional

    assert typing.get_type_hints(Ombrel) == {
        "fn": Callable[[Any], float], "code": str, "context": Optional[Dict[str, Any]]}
    assert typing.get_type_hints(mirl_ombrel_define) == {
        "ombrel": Callable[[Any], float], "context": Any, "return": Ombrel}
    assert typing.get_type_hints(mirl_is_ombrel) == {"obj": Any, "return": bool}
    assert typing.get_type_hints(mirl_ombrel_code) == {"return": str}
    assert typing.get_type_hints(Ombrel.__call__) == {"theta": Any, "return": float}
