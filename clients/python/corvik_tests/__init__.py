"""The package's own checks: python3 -m pytest --pyargs corvik_tests"""
