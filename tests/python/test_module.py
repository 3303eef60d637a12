import inspect
import sys

import pytest

import tessaryl


def test_version():
    assert tessaryl.__version__ == "3.8.27"


@pytest.mark.parametrize(
    "name, dtype",
    [
        ("DOUBLE", "float64"), ("double", "float64"), ("Double", "float64"),
        ("fcomplex", "complex64"), ("usmallint", "uint16"), ("BOOLEAN", "bool"),
        ("bool", "bool"), ("uchar", "uint8"), ("BYTE", "uint8"), ("smallint", "int16"),
        ("integer", "int32"), ("uinteger", "uint32"), ("int64", "int64"), ("float", "float32"),
        ("complex", "complex64"), ("dcomplex", "complex128"), ("string", "object"),
        ("record", "record"),
    ],
)
def test_numpy_dtype_accepts_every_alias(name, dtype):
    assert tessaryl.numpy_dtype(name) == dtype


@pytest.mark.parametrize(
    "alias, canonical",
    [("BOOLEAN", "BOOL"), ("UCHAR", "BYTE"), ("smallint", "SHORT"), ("USMALLINT", "USHORT"),
     ("integer", "INT"), ("uinteger", "UINT"), ("INT64", "INT64"), ("float", "FLOAT"),
     ("DOUBLE", "DOUBLE"), ("fcomplex", "COMPLEX"), ("dcomplex", "DCOMPLEX"),
     ("string", "STRING"), ("record", "RECORD")],
)
def test_value_type_inverts_numpy_dtype(alias, canonical):
    assert tessaryl.value_type(tessaryl.numpy_dtype(alias)) == canonical


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: tessaryl.numpy_dtype(""), 'unknown value type name: ""'),
        (lambda: tessaryl.numpy_dtype("TABLE"), 'unknown value type name: "TABLE"'),
        (lambda: tessaryl.numpy_dtype('a"b\\'), r'unknown value type name: "a\"b\\"'),
        (lambda: tessaryl.value_type("Float64"), 'unknown numpy dtype: "Float64"'),
        (lambda: tessaryl.value_type("int8"), 'unknown numpy dtype: "int8"'),
    ],
)
def test_unknown_names_raise_value_error(call, message):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == message


def test_arguments_must_be_str():
    with pytest.raises(TypeError):
        tessaryl.numpy_dtype(3)
    with pytest.raises(TypeError):
        tessaryl.value_type(None)


def test_module_layout():
    assert sys.modules["tessaryl.tables"] is tessaryl.tables
    assert tessaryl.tables.__name__ == "tables"
    for name in ("quanta", "measures", "images"):
        assert sys.modules["tessaryl." + name] is getattr(tessaryl, name)
    import tessaryl.tables as again

    assert again is tessaryl.tables
    for name in ("table", "taql", "default_ms", "default_ms_subtable"):
        assert getattr(tessaryl.tables, name).__module__ == "tessaryl.tables"


@pytest.mark.parametrize("fn, params", [
    ("makescacoldesc", 'columnname, value, datamanagertype="", datamanagergroup="", options=0, '
                       'maxlen=0, comment="", valuetype="", keywords=None'),
    ("makearrcoldesc", 'columnname, value, ndim=0, shape=None, datamanagertype="", '
                       'datamanagergroup="", options=0, maxlen=0, comment="", valuetype="", '
                       'keywords=None'),
    ("tablecopy", 'tablename, newtablename, deep=False, valuecopy=False, dminfo=None, '
                  '_endian="default", _memorytable=False, _copynorows=False'),
])
def test_string_defaults_in_double_quotes(fn, params):
    assert getattr(tessaryl.tables, fn).__text_signature__ == f"({params})"


def module_functions():
    for module in (tessaryl, tessaryl.tables, tessaryl.quanta, tessaryl.measures,
                   tessaryl.images):
        for name in dir(module):
            f = getattr(module, name)
            if isinstance(f, type(len)):
                yield f"{module.__name__}.{name}", f


@pytest.mark.parametrize("name, f", list(module_functions()))
def test_module_functions_pickle_by_reference(name, f):
    import pickle
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(f, protocol)) is f


def test_unpickled_factory_opens_a_table_in_a_child(tmp_path):
    import pickle
    import subprocess
    path = str(tmp_path / "t")
    t = tessaryl.tables.table(path, {"A": {"valueType": "int"}}, nrow=3)
    t.putcol("A", [7, 8, 9])
    t.flush()
    child = ("import pickle, sys\n"
             "f, path = pickle.load(sys.stdin.buffer)\n"
             "print(f(path, readonly=True).getcol('A').tolist())\n")
    out = subprocess.run([sys.executable, "-c", child], check=True, capture_output=True,
                         input=pickle.dumps((tessaryl.tables.table, path)), env=child_env())
    assert out.stdout.decode().strip() == "[7, 8, 9]"


def test_handles_refuse_pickling_clearly(tmp_path):
    import pickle
    t = tessaryl.tables.table(str(tmp_path / "t"), {"A": {"valueType": "int"}}, nrow=1)
    with pytest.raises(TypeError, match="table"):
        pickle.dumps(t)


def child_env():
    import os
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


def test_text_signatures():
    assert tessaryl.numpy_dtype.__text_signature__ == "(value_type)"
    assert tessaryl.value_type.__text_signature__ == "(numpy_dtype)"
    assert tessaryl.numpy_dtype.__doc__.startswith(
        "Map a value type name (any alias) to its numpy dtype name.")
    assert tessaryl.value_type.__doc__.startswith(
        "Map a numpy dtype name back to the canonical value type name.")
    assert str(inspect.signature(tessaryl.tables.table)) == (
        "(name, tabledesc=None, nrow=0, _dminfo=None, readonly=False, _ack=True, "
        "lockoptions=None, *_args, **_kwargs)")


def test_every_function_and_method_has_a_signature(tmp_path):
    t = tessaryl.tables.table(str(tmp_path / "t"), {"A": {"valueType": "int"}}, nrow=1)
    for owner in (tessaryl, tessaryl.tables, type(t)):
        for name, member in vars(owner).items():
            if callable(member) and not isinstance(member, type) and name not in ("__len__",):
                if name.startswith("__") and name not in ("__enter__", "__exit__"):
                    continue
                inspect.signature(member)  # raises when the docstring has none
