import tessaryl


def test_version():
    assert tessaryl.__version__ == "3.8.27"
