import solvantrix_engine


def test_module_imports():
    assert solvantrix_engine.__name__ == "solvantrix_engine"
