corvik_benchmark(systems_check DEPS corvik_bg corvik_dao test_support fmt::fmt)
